/*
 * Checks the run-metrics sink and the metrics file writer. metricsSink sits in front of an
 * optional inner sink: every event passes on to that sink while usage, pricing, compaction and
 * readiness-audit figures are summed into one RunMetrics, which metrics() returns. encodeMetrics
 * turns a RunMetrics into indented JSON text, and writeMetrics puts that text at a path in place
 * of whatever was there. Events are built by hand here, so no model or provider takes part.
 */
#include "cli/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/recording_sink.h"
#include "support/temp_tree.h"

namespace tarnwick::cli {
namespace {

// Builds a usage event with the four token figures and, only when a price is given, a pricing
// record; an event without a price still counts as a step but adds no cost.
event::Event usage(int64_t prompt, int64_t completion, int64_t hit, int64_t miss,
                   std::optional<provider::Pricing> price) {
  event::Event e;
  e.Kind = event::Kind::kUsage;
  e.Usage = std::make_shared<provider::Usage>(provider::Usage{.PromptTokens = prompt,
                                                              .CompletionTokens = completion,
                                                              .CacheHitTokens = hit,
                                                              .CacheMissTokens = miss});
  if (price) e.Pricing = std::make_shared<provider::Pricing>(*price);
  return e;
}

TEST(MetricsSink, SumsUsageAndPricesOnlyPricedAnswers) {
  auto inner = std::make_shared<testsupport::RecordingSink>();
  metricsSink sink(inner);
  const provider::Pricing yuan{.CacheHit = 0.5, .Input = 1, .Output = 2, .Currency = "¥"};
  const provider::Pricing dollar{.CacheHit = 0.1, .Input = 3, .Output = 15, .Currency = "$"};
  sink.Emit(usage(100, 50, 40, 60, yuan));
  sink.Emit(usage(10, 5, 0, 10, dollar));
  // Unpriced answer: its tokens are summed and it is a step, yet it adds nothing to Cost and
  // leaves Currency as it was.
  sink.Emit(usage(7, 3, 2, 5, std::nullopt));
  event::Event noFigures;
  noFigures.Kind = event::Kind::kUsage;  // a usage event without figures is no step
  sink.Emit(noFigures);
  event::Event compaction;
  compaction.Kind = event::Kind::kCompactionStarted;
  sink.Emit(compaction);

  const RunMetrics& m = sink.metrics();
  // Three steps: the two priced answers and the unpriced one, while the usage event without
  // figures and the compaction are not steps. The token sums are 100+10+7, 50+5+3, 40+0+2 and
  // 60+10+5.
  EXPECT_EQ(m.Steps, 3);
  EXPECT_EQ(m.PromptTokens, 117);
  EXPECT_EQ(m.CompletionTokens, 58);
  EXPECT_EQ(m.CacheHitTokens, 42);
  EXPECT_EQ(m.CacheMissTokens, 75);
  // Each answer costs completion tokens at Output, cache misses at Input and cache hits at
  // CacheHit, per million tokens, so prompt tokens are not priced themselves: the first answer is
  // (50·2 + 60·1 + 40·0.5)/1e6 = 180e-6.
  EXPECT_DOUBLE_EQ(m.Cost, (50 * 2 + 60 * 1 + 40 * 0.5) / 1e6 + (5 * 15 + 10 * 3 + 0 * 0.1) / 1e6);
  EXPECT_EQ(m.Currency, "$") << "the last priced answer's currency";
  EXPECT_EQ(m.Compactions, 1);
  EXPECT_EQ(inner->Events().size(), 5u) << "every event passes on unchanged";
}

TEST(MetricsSink, AnEmptyCurrencyOfAPricedAnswerReplacesTheEarlierOne) {
  // A null inner sink is accepted, and the metrics are still kept with nowhere to forward the
  // events.
  metricsSink sink(nullptr);
  sink.Emit(usage(1, 1, 0, 1, provider::Pricing{.Input = 1, .Currency = "$"}));
  // Currency is taken as is from every priced answer, so this answer's empty currency overwrites
  // the dollar sign.
  sink.Emit(usage(1, 1, 0, 1, provider::Pricing{.Input = 1}));
  EXPECT_EQ(sink.metrics().Currency, "");
}

TEST(MetricsSink, CountsAuditsByResultAndForwardsNone) {
  auto inner = std::make_shared<testsupport::RecordingSink>();
  metricsSink sink(inner);
  const event::ReadinessAudit audits[] = {
      {.Result = "allowed"},
      {.Result = "blocked", .MissingProjectChecks = 1, .IncompleteTodos = 2},
      {.Result = "blocked", .Recovered = true, .CommandMismatchMissing = 3},
      {.Result = "errored"},
      {.Result = "skipped", .IncompleteTodos = 1},  // only a check
  };
  // The shared_ptr has a deleter that does nothing because the sink lives on the stack, so the
  // pointer must not free it.
  for (const auto& a : audits)
    event::RecordReadinessAudit(std::shared_ptr<event::Sink>(&sink, [](auto*) {}), a);
  const RunMetrics& m = sink.metrics();
  // Every audit counts as a check, the skipped one included. That one adds nothing to allowed,
  // blocked or errored, yet its IncompleteTodos still count, which gives 2 + 1 = 3 below.
  EXPECT_EQ(m.ReadinessChecks, 5);
  EXPECT_EQ(m.ReadinessAllowed, 1);
  EXPECT_EQ(m.ReadinessBlocks, 2);
  EXPECT_EQ(m.ReadinessErrors, 1);
  EXPECT_EQ(m.ReadinessRecoveries, 1);
  EXPECT_EQ(m.ReadinessMissingProjectChecks, 1);
  EXPECT_EQ(m.ReadinessIncompleteTodos, 3);
  EXPECT_EQ(m.ReadinessCommandMismatches, 3);
  EXPECT_TRUE(inner->Audits().empty());
}

TEST(WriteMetrics, SixteenKeysInOrderIndentedWithoutFinalNewlineMode0644) {
  testing::TempTree tree;
  RunMetrics m{.PromptTokens = 200,
               .CompletionTokens = 100,
               .CacheHitTokens = 80,
               .CacheMissTokens = 120,
               .Steps = 2,
               .Cost = 0.00036,
               .Currency = "¥",
               .Compactions = 0,
               .ReadinessChecks = 1,
               .ReadinessAllowed = 0,
               .ReadinessBlocks = 1,
               .ReadinessRecoveries = 0,
               .ReadinessErrors = 0,
               .ReadinessMissingProjectChecks = 1,
               .ReadinessIncompleteTodos = 0,
               .ReadinessCommandMismatches = 0};
  // The file first holds longer text, so the exact content checked below shows writeMetrics
  // replaces the file whole rather than writing over its start.
  const std::string path = tree.write("m.json", "old content that is longer than the new one");
  ::umask(022);
  ASSERT_TRUE(writeMetrics(path, m));
  EXPECT_EQ(testing::TempTree::read(path),
            "{\n"
            "  \"prompt_tokens\": 200,\n"
            "  \"completion_tokens\": 100,\n"
            "  \"cache_hit_tokens\": 80,\n"
            "  \"cache_miss_tokens\": 120,\n"
            "  \"steps\": 2,\n"
            "  \"cost\": 0.00036,\n"
            "  \"currency\": \"¥\",\n"
            "  \"compactions\": 0,\n"
            "  \"readiness_checks\": 1,\n"
            "  \"readiness_allowed\": 0,\n"
            "  \"readiness_blocks\": 1,\n"
            "  \"readiness_recoveries\": 0,\n"
            "  \"readiness_errors\": 0,\n"
            "  \"readiness_missing_project_checks\": 1,\n"
            "  \"readiness_incomplete_todos\": 0,\n"
            "  \"readiness_command_mismatches\": 0\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteMetrics, FloatsInTheShortestRoundTripFormAndSafeText) {
  // Cost is printed in the shortest text that reads back to the same double: 0.1 + 0.2 keeps all
  // seventeen digits, exponents have no leading zeros, and positive exponents carry a plus sign.
  const struct {
    double cost;
    std::string text;
  } cases[] = {{0, "0"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e-7, "1e-7"},
               {12.5, "12.5"},
               {1e21, "1e+21"}};
  for (const auto& c : cases) {
    const std::string json = encodeMetrics(RunMetrics{.Cost = c.cost});
    EXPECT_NE(json.find("\"cost\": " + c.text + ",\n"), std::string::npos) << json;
  }
  EXPECT_NE(
      encodeMetrics(RunMetrics{.Currency = "<&>"}).find(R"("currency": "\u003c\u0026\u003e")"),
      std::string::npos);
}

TEST(WriteMetrics, AFailedWriteIsReportedAndLeavesNoTemporaryFile) {
  testing::TempTree tree;
  // The first write fails because its parent folder does not exist, and the second because the
  // target is a folder.
  EXPECT_FALSE(writeMetrics(tree.path("missing/m.json"), RunMetrics{}));
  tree.mkdir("dir.json");
  EXPECT_FALSE(writeMetrics(tree.path("dir.json"), RunMetrics{}));
  // Only the dir.json folder may remain at the root: no temporary file is left and no missing
  // parent folder is created.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tree.root())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace tarnwick::cli
