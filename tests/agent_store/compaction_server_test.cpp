// A whole turn against the local scripted model server speaking the chat-completions wire
// format: the prompt grows past the soft and then the force threshold, stale tool output
// is pruned into an archive, the middle is summarised by the same model, and the next
// usage event reports the log rewrite.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent/agent.h"
#include "agent/compaction.h"
#include "agent/log_file.h"
#include "base/json.h"
#include "compaction_rig.h"
#include "provider/openai/openai.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using storetest::EventLog;
using ::testing::ElementsAre;
using testsupport::ScriptedPiece;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using testsupport::SseData;
using K = event::Kind;

// Size of every read result; the placeholder in the fold archive reports this figure as the bytes
// dropped.
constexpr size_t kResultBytes = 6000;

class ReadTool : public tool::Tool {
 public:
  std::string Description() const override { return "reads a numbered file"; }
  // The result is kResultBytes copies of one letter, 'a' plus n: n = 1 gives 'b' and n = 4 gives
  // 'e', and arguments without n give 'a'.
  tool::Result Execute(const base::Context&, std::string_view args) override {
    auto v = base::ParseJson(args);
    int n = v && v->contains("n") ? (*v)["n"].get<int>() : 0;
    return {std::string(kResultBytes, static_cast<char>('a' + n)), {}};
  }
  std::string Name() const override { return "read"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"n":{"type":"integer"}}})";
  }
};

// A chunk with no choices that carries only usage; the total is the prompt plus the 10 completion
// tokens.
std::string usageEvent(int64_t prompt) {
  return SseData(fmt::format(
      R"({{"choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":10,"total_tokens":{}}}}})",
      prompt, prompt + 10));
}

// Streams one call to read with id call_n and arguments {"n":n}, then finish reason tool_calls,
// the usage chunk and the end marker; prompt sets the usage the agent reacts to after this turn.
ScriptedResponse toolCallAnswer(int n, int64_t prompt) {
  std::string call = fmt::format(
      R"({{"choices":[{{"delta":{{"tool_calls":[{{"index":0,"id":"call_{}","type":"function","function":{{"name":"read","arguments":"{{\"n\":{}}}"}}}}]}}}}]}})",
      n, n);
  return testsupport::SseResponse(
      {{SseData(call)},
       {SseData(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")},
       {usageEvent(prompt)},
       {"data: [DONE]\n\n"}});
}

// JsonQuote escapes the text so that any answer can be embedded in the delta.
ScriptedResponse textAnswer(std::string_view text, int64_t prompt) {
  std::string delta = R"({"choices":[{"delta":{"content":)" + base::JsonQuote(text) +
                      R"(},"finish_reason":"stop"}]})";
  return testsupport::SseResponse({{SseData(delta)}, {usageEvent(prompt)}, {"data: [DONE]\n\n"}});
}

// The model: turn answers in order, and a summary for every summariser request.
class Model {
 public:
  explicit Model(ScriptedServer& server) {
    // Summariser requests are told apart from turn requests by their first message, the summariser
    // prompt, and each one gets the same summary.
    server.Route("POST", "/v1/chat/completions", [this](const testsupport::RecordedRequest& r) {
      // The lock serialises handler calls that record bodies and pick scripted answers.
      std::lock_guard lock(mu_);
      auto body = nlohmann::json::parse(r.body);
      // value() with a default yields "" when the first message has no content.
      std::string first = body["messages"][0].value("content", "");
      if (first.starts_with("You are compacting")) {
        summariserBodies.push_back(body);
        return textAnswer("## Goal\n- read files 1 to 4 <fast>", 50);
      }
      turnBodies.push_back(body);
      // The nth turn request gets the nth scripted answer, so summariser calls do not shift the
      // turn script; extra turns get "unexpected".
      size_t i = turnBodies.size() - 1;
      return i < answers_.size() ? answers_[i] : textAnswer("unexpected", 1);
    });
  }
  void Script(std::vector<ScriptedResponse> answers) { answers_ = std::move(answers); }
  std::vector<nlohmann::json> turnBodies, summariserBodies;

 private:
  std::mutex mu_;
  std::vector<ScriptedResponse> answers_;
};

TEST(CompactionThroughTheModelServer, LongTurnIsPrunedAndCompacted) {
  testing::TempTree tmp;
  ScriptedServer server;
  Model model(server);
  // Window 10000: soft notice from 5000, compaction from 8000, forced from 9000.
  model.Script({toolCallAnswer(1, 3000), toolCallAnswer(2, 5200), toolCallAnswer(3, 6000),
                toolCallAnswer(4, 9500), textAnswer("All four files are read.", 4000)});
  provider::Config cfg;
  cfg.Name = "svc";
  cfg.BaseURL = server.BaseURL() + "/v1";
  cfg.Model = "test-model";
  cfg.APIKey = "sk-test";
  auto prov = provider::openai::New(cfg);
  ASSERT_TRUE(prov) << prov.error().message();
  auto tools = tool::NewRegistry();
  tools->Add(std::make_shared<ReadTool>());
  auto sink = std::make_shared<EventLog>();
  // ContextWindow 10000 gives the thresholds listed above; ArchiveDir makes both pruning and
  // compaction write archive files.
  auto agent = New(*prov, tools, NewSession("You are a careful helper."), sink,
                   AgentOptions{.ContextWindow = 10000, .ArchiveDir = tmp.path("archive")});

  ASSERT_TRUE(agent->Run(base::Context::Background(), provider::Content("Read files 1 to 4.")));

  // One soft notice, then the pruning notice; compaction started and done.
  auto notices = sink->Notices();
  ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
  EXPECT_EQ(
      notices[0],
      "context reached 50% of window; keeping cache-first prefix until compact threshold 80%");
  // Pruning elides the results of reads 1 and 2; the token figure is an estimate, so only the
  // shape of the notice is matched.
  EXPECT_TRUE(std::regex_match(
      notices[1],
      std::regex(R"(pruned 2 stale tool results \(~\d+ tokens est\.\) before compaction)")))
      << notices[1];
  auto started = sink->OfKind(K::kCompactionStarted);
  auto done = sink->OfKind(K::kCompactionDone);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0].Compaction.Trigger, "auto");
  EXPECT_EQ(done[0].Compaction.Trigger, "auto");
  // Before the fold the log held system, request and four call/result pairs; with the last pair as
  // the tail, the fold is the six messages in between.
  EXPECT_EQ(done[0].Compaction.Messages, 6);
  EXPECT_EQ(done[0].Compaction.Summary, "## Goal\n- read files 1 to 4 <fast>");

  // The conversation: system, request, the exact summary, the tail, the final answer.
  auto messages = agent->Session()->Snapshot();
  // System, request, summary, call_4, its result and the final answer.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(provider::ContentString(messages[1].Content), "Read files 1 to 4.");
  EXPECT_EQ(messages[2].Role, "user");
  EXPECT_EQ(provider::ContentString(messages[2].Content),
            "<compaction-summary>\nSummary of earlier conversation (older messages were compacted "
            "to save context):\n## Goal\n- read files 1 to 4 <fast>\n</compaction-summary>");
  EXPECT_EQ(messages[3].ToolCalls.at(0).ID, "call_4");
  EXPECT_EQ(provider::ContentString(messages[4].Content), std::string(kResultBytes, 'e'));
  EXPECT_EQ(provider::ContentString(messages[5].Content), "All four files are read.");
  // Two rewrites: one for pruning and one for the fold.
  EXPECT_EQ(agent->Session()->RewriteVersion(), 2);

  // Two archives: the pruned results (archived before they were elided), then the fold.
  std::vector<std::string> archives;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path("archive"))) {
    archives.push_back(e.path().string());
  }
  std::sort(archives.begin(), archives.end());
  ASSERT_EQ(archives.size(), 2u);
  // Directory order is not relied on: the pruning archive is whichever file is not the one named
  // in the done event.
  std::string pruned = archives[0] == done[0].Compaction.Archive ? archives[1] : archives[0];
  auto prunedLog = LoadSession(pruned);
  ASSERT_TRUE(prunedLog) << prunedLog.error().message();
  auto prunedMessages = (*prunedLog)->Snapshot();
  ASSERT_EQ(prunedMessages.size(), 2u);
  // The pruning archive holds the original results of reads 1 and 2, saved before they were
  // replaced.
  EXPECT_EQ(provider::ContentString(prunedMessages[0].Content), std::string(kResultBytes, 'b'));
  EXPECT_EQ(provider::ContentString(prunedMessages[1].Content), std::string(kResultBytes, 'c'));
  auto foldLog = LoadSession(done[0].Compaction.Archive);
  ASSERT_TRUE(foldLog);
  auto folded = (*foldLog)->Snapshot();
  ASSERT_EQ(folded.size(), 6u);
  // In the fold archive the first result is already the placeholder, because pruning ran first,
  // while read 3's result at the end is still whole.
  EXPECT_EQ(
      provider::ContentString(folded[1].Content),
      "[elided tool result — read, 6000 bytes dropped to save context; re-run the tool if the "
      "data is needed again]");
  EXPECT_EQ(provider::ContentString(folded[5].Content), std::string(kResultBytes, 'd'));

  // The summariser call on the wire: fixed prompt, the transcript, no tools.
  ASSERT_EQ(model.summariserBodies.size(), 1u);
  const auto& sum = model.summariserBodies[0];
  EXPECT_EQ(sum["messages"][0]["content"], std::string(SummarizerPrompt()));
  // The transcript starts with the first folded message, call_1, which has no text and so renders
  // only its call line.
  EXPECT_EQ(sum["messages"][1]["content"].get<std::string>().substr(0, 30),
            "[assistant calls read] {\"n\":1}");
  EXPECT_FALSE(sum.contains("tools"));

  // The next turn request carried the compacted conversation; its usage reports why the
  // cached prefix changed.
  ASSERT_EQ(model.turnBodies.size(), 5u);
  // The final turn sent five messages: system, request, summary and the kept call/result pair.
  EXPECT_EQ(model.turnBodies[4]["messages"].size(), 5u);
  auto usage = sink->OfKind(K::kUsage);
  ASSERT_EQ(usage.size(), 5u);
  // Only the request after the rewrite reports a changed prefix, naming log_rewrite and the
  // session's rewrite version.
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(usage[i].CacheDiagnostics->PrefixChanged) << i;
  EXPECT_THAT(usage[4].CacheDiagnostics->PrefixChangeReasons, ElementsAre("log_rewrite"));
  EXPECT_EQ(usage[4].CacheDiagnostics->LogRewriteVersion, 2);

  // Saved and read back, the summary marker is escaped on disk and unchanged in memory.
  std::string log = tmp.path("sessions/log.jsonl");
  ASSERT_TRUE(Save(*agent->Session(), log));
  EXPECT_NE(testing::TempTree::read(log).find("\\u003ccompaction-summary\\u003e"),
            std::string::npos);
  EXPECT_EQ((*LoadSession(log))->Snapshot(), messages);
}

}  // namespace
}  // namespace tarnwick::agent
