/*
 * Tests the compaction card. compactionCardLines builds a title with the localized heading, the
 * message count and the trigger; one "  │ " row per summary line; and an "archived" row when an
 * archive path is given. Through the ChatEvents fixture, a compaction-done event is fed into a
 * live model in both viewport and native-scrollback modes, checking what it closes and appends.
 */
#include "cli/chat/card.h"

#include <gtest/gtest.h>

#include "chat_events.h"

namespace tarnwick::cli {
namespace {

using chattest::ChatEvents;

class Card : public ChatEvents {};
// The bool parameter is the nativeScrollback option passed to start().
class CompactionCard : public ChatEvents, public ::testing::WithParamInterface<bool> {};

// The cases show the rules. Trailing blank summary lines are dropped while inner ones stay as "  │
// ". An empty summary still gives one empty row. The triggers manual and auto are translated. The
// "archived" label stays English in both catalogues.
TEST_F(Card, CompactionCardLinesInEnglishAndChinese) {
  const struct {
    const char* lang;
    const char* trigger;
    const char* summary;
    const char* archive;
    std::vector<std::string> want;
  } cases[] = {
      {"en",
       "manual",
       "Did A.\nThen B.\n\n",
       "/tmp/arch/1.jsonl",
       {"◆ Context compacted · 42 messages · manual", "  │ Did A.", "  │ Then B.",
        "  │ archived /tmp/arch/1.jsonl"}},
      {"zh",
       "manual",
       "做了 A。\n然后 B。",
       "/tmp/arch/1.jsonl",
       {"◆ 上下文已压缩 · 42 条消息 · 手动", "  │ 做了 A。", "  │ 然后 B。",
        "  │ archived /tmp/arch/1.jsonl"}},
      {"en", "auto", "one", "", {"◆ Context compacted · 42 messages · auto", "  │ one"}},
      {"zh", "auto", "", "", {"◆ 上下文已压缩 · 42 条消息 · 自动", "  │ "}},
      {"en",
       "rewind",
       "x\n\ny",
       "",
       {"◆ Context compacted · 42 messages · rewind", "  │ x", "  │ ", "  │ y"}},
  };
  for (const auto& c : cases) {
    // The language is switched for each case; the fixture's TearDown puts English back.
    i18n::setLanguage(c.lang);
    EXPECT_EQ(compactionCardLines(c.trigger, 42, c.summary, c.archive), c.want)
        << c.lang << " " << c.trigger;
  }
}

TEST_F(Card, CompactionCardColoursItsParts) {
  colorEnabled = true;
  const auto lines = compactionCardLines("manual", 3, "s", "p");
  // Only the diamond is accented, while the summary and archive rows are dim from end to end.
  const std::vector<std::string> want = {accent("◆ ") + "Context compacted · 3 messages · manual",
                                         dim("  │ s"), dim("  │ archived p")};
  colorEnabled = false;
  EXPECT_EQ(lines, want);
  // This guards against the want vector being built with colour already off, which would make the
  // comparison above pass trivially.
  EXPECT_NE(lines[0], "◆ Context compacted · 3 messages · manual");
}

TEST_P(CompactionCard, ADoneEventClosesTheStreamsAndAppendsTheCard) {
  // Starts a bash tool, gives it one line of output, and streams a partial answer before
  // compaction finishes.
  auto& m = start(GetParam());
  dispatch("t1");
  progress("t1", "out\n");
  feed(chattest::textEvent(event::Kind::kText, "partial answer"));
  event::Event done;
  done.Kind = event::Kind::kCompactionDone;
  done.Compaction.Trigger = "manual";
  done.Compaction.Messages = 42;
  feed(done);  // a failed compaction carries no summary: nothing is drawn
  // The transcript count before any card differs by mode: one entry in native mode and two in
  // viewport mode.
  EXPECT_EQ(m.transcript.size(), GetParam() ? 1u : 2u);
  done.Compaction.Summary = "line one\nline two";
  done.Compaction.Archive = "/a/b.jsonl";
  feed(done);
  // The tool's block is closed, the answer committed, then the card's four lines.
  std::vector<std::string> want = {"  ● Bash(make)", "  ⎿  1 lines", "partial answer"};
  for (auto& line : compactionCardLines("manual", 42, "line one\nline two", "/a/b.jsonl"))
    want.push_back(line);
  EXPECT_EQ(m.transcript, want);
  EXPECT_EQ(m.transcript.back(), "  │ archived /a/b.jsonl");
  // Nothing is left pending once the card has been committed.
  EXPECT_TRUE(m.pending.empty());
}

// The instances are named for the mode the parameter selects.
INSTANTIATE_TEST_SUITE_P(BothModes, CompactionCard, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Native" : "Viewport"; });

}  // namespace
}  // namespace tarnwick::cli
