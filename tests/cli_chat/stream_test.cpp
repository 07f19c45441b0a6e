/*
 * Tests how streamed answer and reasoning deltas reach the chat model's transcript slots. The
 * parameterised Streaming suite runs each scenario twice: in viewport mode, and in native mode
 * (parameter true), which commits nothing partial and gathers the lines printed once into
 * pendingCommit. The rendered, joinedFrom and expectWrappedAsWhole helpers turn expected markdown
 * and transcript slots into comparable strings and check the wrapped-line cache. The plain TEST
 * cases pin down flushableMarkdownPrefix's cut rules and reasoningBlock's wrapping on their own.
 */
#include "cli/chat/stream.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "chat_events.h"
#include "cli/chat/transcript.h"
#include "cli/render/md.h"

namespace tarnwick::cli {
namespace {

using event::Kind;
using namespace std::chrono_literals;
using chattest::ChatEvents;
using chattest::textEvent;

// The bool parameter selects native mode; the instantiation at the end names the two runs Native
// and Viewport.
class Streaming : public ChatEvents, public ::testing::WithParamInterface<bool> {};

std::string rendered(std::string_view md) {
  // A fresh 80-column renderer for each call, so no state carries over between expectations.
  std::string r = newMarkdownRenderer(80)->Render(md);
  while (!r.empty() && r.back() == '\n') r.pop_back();
  return r;
}

// Slots from `from` on joined as the transcript view joins them: an answer may span
// several slots (its finished blocks and the part still streaming).
std::string joinedFrom(const chatTUI& m, size_t from) {
  std::string s;
  // Slots are separated by a single newline: each slot's own blank lines stay inside it, so a
  // split answer joins to the same text as one rendering.
  for (size_t i = from; i < m.transcript.size(); ++i) s += (i > from ? "\n" : "") + m.transcript[i];
  return s;
}

// The layout step's cached lines equal the whole transcript wrapped at once.
void expectWrappedAsWhole(const chatTUI& m) {
  std::string joined;
  for (size_t i = 0; i < m.transcript.size(); ++i) joined += (i ? "\n" : "") + m.transcript[i];
  std::string got;
  for (size_t i = 0; i < m.wrappedLines.size(); ++i) got += (i ? "\n" : "") + m.wrappedLines[i];
  // The transcript wraps one column short of the terminal width, so an 80-column chat wraps at 79.
  EXPECT_EQ(got, wrapTranscript(joined, m.width - 1));
}

// The prefix ends just before the last blank line outside any fence, and is empty when no such
// line exists or when only the first line is blank.
TEST(FlushableMarkdownPrefix, CutsAtTheLastBlankLineOutsideFences) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"first para\n\nsecond", "first para"},
      {"a\n\nb\n\nc", "a\n\nb"},
      {"a\n   \t\nb", "a"},  // blank after trimming
      {"no blank line yet", ""},
      {"\nonly the first line is blank", ""},
      {"", ""},
      // Blank lines inside a fence are no cut; the next cut is after the closing fence.
      {"a\n```\nx\n\ny\n```\n\nz", "a\n```\nx\n\ny\n```"},
      {"a\n```\nx\n\ny\n```\nz", ""},
      // Nothing after an open fence's opening line.
      {"p\n\n```go\ncode\n\nmore", "p"},
      {"```\ncode\n\nmore", ""},
      // Either marker closes a fence opened by either.
      {"~~~\nx\n```\n\nz", "~~~\nx\n```"},
      {"  ```\nx\n  ~~~\n\nz", "  ```\nx\n  ~~~"},
  };
  // The text is streamed on failure, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(flushableMarkdownPrefix(c.text), c.want) << c.text;
}

TEST(ReasoningBlock, WrapsFaintLinesBehindTheConnector) {
  // With colour off and the theme set up, the expected strings hold no escape sequences.
  InitTheme();
  colorEnabled = false;
  const struct {
    const char* text;
    int width;
    int max;
    const char* want;
  } cases[] = {
      // A 10-column terminal wraps at 8 columns, not 5.
      {"aaaa bbbb cccc", 10, 0, "  ⎿  aaaa\n     bbbb\n     cccc"},
      {"abcdefghij", 10, 0, "  ⎿  abcdefgh\n     ij"},
      {"abcdefghij", 0, 0, "  ⎿  abcdefgh\n     ij"},
      {"aaaa bbbb cccc", 20, 0, "  ⎿  aaaa bbbb cccc"},
      {"a\tb\n\n\n", 80, 0, "  ⎿  a   b"},
      {"1\n2\n3\n4", 80, 2, "  ⎿  3\n     4"},
      {"1\n2\n3\n4", 80, 0, "  ⎿  1\n     2\n     3\n     4"},
  };
  // max keeps only the last lines ("1\n2\n3\n4" with max 2 gives 3 and 4), and 0 keeps all of
  // them. Width 0 wraps like width 10, a tab expands to the next fourth column, and trailing blank
  // lines are dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(reasoningBlock(c.text, c.width, c.max), c.want) << c.text << " at " << c.width;
  }
}

TEST_P(Streaming, ParagraphsAppearOnceTheBlankLineAfterThemArrives) {
  const bool native = GetParam();
  auto& m = start(native);
  // Two deltas with no blank line between them must stay unshown in both modes.
  feed(textEvent(Kind::kText, "First para"));
  feed(textEvent(Kind::kText, "graph."));
  EXPECT_TRUE(m.transcript.empty());
  feed(textEvent(Kind::kText, "\n\nSecond "));
  if (native) {
    EXPECT_TRUE(m.transcript.empty());  // nothing partial can be printed
    EXPECT_TRUE(m.pendingCommit.empty());
  } else {
    ASSERT_EQ(m.transcript.size(), 1u);
    EXPECT_EQ(slot(0), rendered("First paragraph."));
    // answerFlushed counts the bytes already committed: the 16 of "First paragraph.", not of the
    // rendered output.
    EXPECT_EQ(m.answerFlushed, std::string("First paragraph.").size());
  }
  feed(textEvent(Kind::kText, "paragraph."));
  EXPECT_EQ(m.transcript.size(), native ? 0u : 1u);
  feed(textEvent(Kind::kMessage, "First paragraph.\n\nSecond paragraph."));
  EXPECT_EQ(joinedFrom(m, 0), rendered("First paragraph.\n\nSecond paragraph."));
  EXPECT_NE(joinedFrom(m, 0).find("Second paragraph."), std::string::npos);
  // After the message every answer cursor is reset, so a later answer starts a new slot.
  EXPECT_EQ(m.answerIdx, -1);
  EXPECT_EQ(m.answerFlushed, 0u);
  EXPECT_TRUE(m.pending.empty());
}

TEST_P(Streaming, NoCutInsideOrAfterAnOpenFence) {
  const bool native = GetParam();
  auto& m = start(native);
  // The blank lines after the opening fence are no cut, so only "Intro" is flushed.
  feed(textEvent(Kind::kText, "Intro\n\n```\ncode\n\nstill code\n"));
  const size_t after = native ? 0u : 1u;
  ASSERT_EQ(m.transcript.size(), after);
  if (!native) {
    EXPECT_EQ(slot(0), rendered("Intro"));
  }
  feed(textEvent(Kind::kText, "\nmore code\n"));
  if (!native) {
    EXPECT_EQ(slot(0), rendered("Intro"));
  }
  // The closing fence followed by a blank line lets everything up to the fence flush; "After"
  // waits for the turn's end.
  feed(textEvent(Kind::kText, "```\n\nAfter"));
  if (!native) {
    EXPECT_EQ(joinedFrom(m, 0), rendered("Intro\n\n```\ncode\n\nstill code\n\nmore code\n```"));
  }
  feed(textEvent(Kind::kTurnDone));
  EXPECT_EQ(joinedFrom(m, 0), rendered("Intro\n\n```\ncode\n\nstill code\n\nmore code\n```\n\nAfter"));
}

TEST_P(Streaming, OnlyTheFirstLineBlankRendersNothingBeforeTheCommit) {
  auto& m = start(GetParam());
  // A blank first line is no cut, so nothing shows until the commit.
  feed(textEvent(Kind::kText, "\nwords without a break"));
  EXPECT_TRUE(m.transcript.empty());
  feed(textEvent(Kind::kMessage));
  EXPECT_EQ(m.transcript, std::vector<std::string>{rendered("\nwords without a break")});
}

TEST_P(Streaming, AnEmptyRenderingCommitsTheRawText) {
  auto& m = start(GetParam());
  // Whitespace with a line end renders as nothing, so the commit falls back to the raw text
  // without its trailing newline.
  feed(textEvent(Kind::kText, "   \n"));
  feed(textEvent(Kind::kMessage));
  EXPECT_EQ(m.transcript, std::vector<std::string>{"   "});
}

TEST_P(Streaming, ThinkingForTwoPointNineSecondsReadsTwoSeconds) {
  const bool native = GetParam();
  auto& m = start(native);
  // The elapsed time counts from the first reasoning delta, not from the start of the chat.
  clock->Advance(100s);
  feed(textEvent(Kind::kReasoning, "Let me think."));
  if (native) {
    EXPECT_TRUE(m.transcript.empty());  // no live reasoning in native mode
    EXPECT_TRUE(m.reasoningNative);
  } else {
    EXPECT_EQ(m.transcript, (std::vector<std::string>{"  ▎ thinking…", "  ⎿  Let me think."}));
  }
  // 2.9 s shows as "2s": the seconds are cut off, not rounded.
  clock->Advance(2900ms);
  feed(textEvent(Kind::kText, "Answer"));
  feed(textEvent(Kind::kMessage));
  EXPECT_EQ(m.transcript, (std::vector<std::string>{"  ▎ thought for 2s", "  ⎿  Let me think.",
                                                    rendered("Answer")}));
  if (native) {
    EXPECT_EQ(m.pendingCommit, m.transcript);  // printed once, when complete
  }
  EXPECT_EQ(m.reasoningLineIdx, -1);
  EXPECT_EQ(m.reasoningTextIdx, -1);
  EXPECT_FALSE(m.reasoningNative);

  // A later reasoning delta opens a new block with its own header, in Chinese now.
  i18n::setLanguage("zh");
  // The 1.5 s block below reads 1 秒. The new block takes three slots: spacer, header and text,
  // giving six in all.
  feed(textEvent(Kind::kReasoning, "再想想"));
  clock->Advance(1500ms);
  feed(textEvent(Kind::kTurnDone));
  ASSERT_EQ(m.transcript.size(), 6u);
  EXPECT_EQ(m.transcript[3], "");  // the spacer before the new block
  EXPECT_EQ(m.transcript[4], "  ▎ 思考了 1 秒");
  EXPECT_EQ(m.transcript[5], "  ⎿  再想想");
}

TEST_P(Streaming, FiveThousandBytesShowTwelveLinesOfTheLastFourKilobytes) {
  const bool native = GetParam();
  auto& m = start(native);
  // "BEGIN" then 3-byte characters: the 4,096-byte window would start inside one.
  std::string text = "BEGIN ";
  while (text.size() < 5000) text += "中文";
  feed(textEvent(Kind::kReasoning, text));
  EXPECT_EQ(m.reasoning, text);
  if (native) {
    EXPECT_TRUE(m.transcript.empty());
    EXPECT_TRUE(m.reasoningView.empty());
  } else {
    const std::string& view = m.reasoningView;
    EXPECT_LE(view.size(), 4096u);
    EXPECT_GE(view.size(), 4094u);
    EXPECT_TRUE(base::ValidUTF8(view));
    EXPECT_TRUE(text.ends_with(view));
    EXPECT_TRUE(view.starts_with("中") || view.starts_with("文"));
    // Slot 0 is the header; the live tail is capped at 12 wrapped lines.
    const std::string& live = slot(1);
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 11);  // 12 lines
    EXPECT_EQ(live, reasoningBlock(view, 80, 12));
    EXPECT_EQ(live.find("BEGIN"), std::string::npos);
  }
  feed(textEvent(Kind::kMessage));
  // At the commit the whole reasoning replaces the live tail.
  ASSERT_EQ(m.transcript.size(), 2u);
  // Once committed, the whole reasoning replaces the tail, with no line cap, so "BEGIN" comes
  // back.
  EXPECT_EQ(slot(1), reasoningBlock(text, 80, 0));
  EXPECT_TRUE(slot(1).starts_with("  ⎿  BEGIN\n     中文"));
}

TEST_P(Streaming, WithShowReasoningOffTheReasoningSlotDisappears) {
  const bool native = GetParam();
  auto& m = start(native);
  // With showReasoning off, the live block still shows while thinking; only its text slot is
  // removed when the answer begins.
  m.showReasoning = false;
  m.commitLine("before");
  feed(textEvent(Kind::kReasoning, "hidden thoughts"));
  if (!native) {
    EXPECT_EQ(m.transcript,
              (std::vector<std::string>{"before", "", "  ▎ thinking…", "  ⎿  hidden thoughts"}));
  }
  feed(textEvent(Kind::kText, "shown\n\nnext"));
  const std::vector<std::string> want = {"before", "", "  ▎ thought for 0s", rendered("shown")};
  if (native) {
    feed(textEvent(Kind::kMessage));
    EXPECT_EQ(m.transcript, (std::vector<std::string>{"before", "", "  ▎ thought for 0s",
                                                      rendered("shown\n\nnext")}));
    return;
  }
  EXPECT_EQ(m.transcript, want);
  // The answer's index is 3 only because the reasoning text slot was removed before it.
  EXPECT_EQ(m.answerIdx, 3);
  expectWrappedAsWhole(m);  // the wrapped lines follow the shrunk transcript
  feed(textEvent(Kind::kMessage));
  EXPECT_EQ(joinedFrom(m, 3), rendered("shown\n\nnext"));
  expectWrappedAsWhole(m);
}

TEST_P(Streaming, ATurnFedInUpdateLoopOrderLeavesItsBlocksInOrder) {
  const bool native = GetParam();
  auto& m = start(native);
  feed(textEvent(Kind::kTurnStarted));
  // The two reasoning deltas join into one block reading "hmm".
  feed(textEvent(Kind::kReasoning, "hm"));
  feed(textEvent(Kind::kReasoning, "m"));
  feed(textEvent(Kind::kText, "Para one.\n\nPara"));
  feed(textEvent(Kind::kText, " two."));
  feed(chattest::toolEvent(Kind::kToolDispatch, "t1"));
  feed(chattest::toolEvent(Kind::kToolProgress, "t1", "a\nb\n"));
  feed(chattest::toolEvent(Kind::kToolResult, "t1", "a\nb\n"));
  feed(textEvent(Kind::kText, "Done."));
  feed(textEvent(Kind::kMessage, "Done."));
  feed(textEvent(Kind::kTurnDone));
  const std::vector<std::string> want = {"  ▎ thought for 0s",
                                         "  ⎿  hmm",
                                         rendered("Para one.\n\nPara two."),
                                         "",
                                         "  ● Bash(make)",
                                         "  ⎿  2 lines",
                                         rendered("Done.")};
  if (native) {
    EXPECT_EQ(m.transcript, want);
    // In native mode each block reaches pendingCommit exactly once, in transcript order.
    EXPECT_EQ(m.pendingCommit, want);  // printed once each, in order
  } else {
    // The first answer's finished paragraph has a slot of its own; the lines are the same.
    std::string all;
    for (size_t i = 0; i < want.size(); ++i) all += (i ? "\n" : "") + want[i];
    EXPECT_EQ(joinedFrom(m, 0), all);
  }
  // Tool streaming and answer cursors are both cleared by the turn's end.
  EXPECT_EQ(m.toolStreamIdx, -1);
  EXPECT_EQ(m.answerIdx, -1);
}

TEST_F(ChatEvents, ARemovedReasoningSlotMovesTheLaterSlotsUp) {
  auto& m = start(false);
  m.showReasoning = false;
  feed(textEvent(Kind::kReasoning, "private"));
  // Streams without a card, opened while the thinking block is open.
  feed(chattest::toolEvent(Kind::kToolProgress, "sub", "out 1\n"));
  feed(chattest::toolEvent(Kind::kToolProgress, "sub2", "x\n"));
  ASSERT_EQ(m.transcript,
            (std::vector<std::string>{"  ▎ thinking…", "  ⎿  private", "  ⎿  1 lines", "  ⎿  x"}));
  feed(textEvent(Kind::kText, "Answer"));
  // Removing the reasoning text slot moves both tool streams up by one index.
  EXPECT_EQ(m.transcript,
            (std::vector<std::string>{"  ▎ thought for 0s", "  ⎿  1 lines", "  ⎿  x"}));
  expectWrappedAsWhole(m);
  feed(chattest::toolEvent(Kind::kToolProgress, "sub2", "y\n"));
  // A later delta for sub2 lands in its moved slot, index 2, not in its old index 3.
  EXPECT_EQ(m.transcript[2], "  ⎿  x\n     y");  // the stream follows its slot
  feed(chattest::toolEvent(Kind::kToolResult, "sub2", ""));
  EXPECT_EQ(m.transcript[2], "  ⎿  2 lines");
  // The recorded index for "sub" follows the shift from 2 to 1.
  EXPECT_EQ(m.shellTranscriptIdx["sub"], 1);
  feed(textEvent(Kind::kMessage));
  EXPECT_EQ(m.transcript.back(), rendered("Answer"));
  expectWrappedAsWhole(m);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Streaming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Native" : "Viewport"; });

}  // namespace
}  // namespace tarnwick::cli
