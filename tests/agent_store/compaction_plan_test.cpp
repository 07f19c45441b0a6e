// Measures and fold planning of compaction: pinned head, kept tail, kept user turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compaction_rig.h"

namespace tarnwick::agent {
namespace {

using storetest::Call;
using storetest::Msg;
using storetest::Rig;
using storetest::Sized;
using storetest::ToolResult;
using ::testing::ElementsAre;

// Builds a summary with the same helper the compactor uses, so the marker checks below test the
// real wrapping; its exact text is asserted at the end of this test.
provider::Message summaryMsg() { return compactionSummaryMessage("old summary"); }

TEST(CompactionMeasures, CharsTokensAndSummaryMarkers) {
  // The content is six UTF-8 bytes but five code points; msgChars counts the bytes, while the
  // token estimate counts code points.
  provider::Message m = Msg("assistant", "h\xC3\xA9llo");
  m.ReasoningContent = "ab";
  m.Name = "n";
  m.ToolCalls.push_back({"c1", "ls", "{}"});
  // ReasoningContent, Name and the call ID add nothing here: the total is only the six content
  // bytes plus "ls" and "{}".
  EXPECT_EQ(msgChars(m), 6 + 2 + 2);  // content bytes, call name and arguments
  // The estimate starts from a per-message base of 4 and the five code points of the content; the
  // remaining terms come from the reasoning, the name and the tool call.
  EXPECT_EQ(estimateMessagesTokens({m}), 4 + 5 + 2 + 1 + 8 + 2 + 2 + 2);
  // Two bytes that are not valid UTF-8 still count one each, on top of the base of 4.
  EXPECT_EQ(estimateMessagesTokens({Msg("user", "\xff\xfe")}), 4 + 2);

  provider::Message parts;
  parts.Role = "tool";
  parts.Content = std::vector<provider::ContentPart>{
      {"text", "abc", std::nullopt}, {"image_url", "", provider::ImageURL{"data:xyz", ""}}};
  // A parts message counts its text ("abc", 3) plus its image URL ("data:xyz", 8); the part type
  // strings are not counted.
  EXPECT_EQ(msgChars(parts), 3 + 8);

  EXPECT_TRUE(isCompactionSummary(summaryMsg()));
  // Leading spaces and newlines are skipped before the marker, but a tab in front of it, or the
  // assistant role, means the message is not a summary.
  EXPECT_TRUE(isCompactionSummary(Msg("user", " \n \n<compaction-summary>x")));
  EXPECT_FALSE(isCompactionSummary(Msg("user", "\t<compaction-summary>x")));
  EXPECT_FALSE(isCompactionSummary(Msg("assistant", "<compaction-summary>x")));
  // The header written by the partial folds is not a compaction summary, so those messages are
  // never treated as summaries to pin.
  EXPECT_FALSE(isCompactionSummary(
      Msg("user", "Summary of earlier conversation (compacted up to here):\nx")));
  EXPECT_EQ(*summaryMsg().Content.Text(),
            "<compaction-summary>\nSummary of earlier conversation (older messages were compacted "
            "to save context):\nold summary\n</compaction-summary>");
}

TEST(CompactionMeasures, TokensPerByteFromTheLatestUsage) {
  // Both messages are 1000 bytes, so the ratios below divide prompt tokens by 2000.
  Rig rig({.ContextWindow = 1000});
  rig.set({Sized("user", 1000), Sized("assistant", 1000)});
  // With no usage the default of 0.25 tokens per byte applies.
  EXPECT_DOUBLE_EQ(rig.c->tokPerChar(), 0.25);  // no usage yet
  rig.lastUsage = Rig::Prompt(1000);
  // 1000 prompt tokens over 2000 bytes gives 0.5, which is inside the accepted range and so is
  // used.
  EXPECT_DOUBLE_EQ(rig.c->tokPerChar(), 0.5);
  rig.lastUsage = Rig::Prompt(100);  // 0.05 is not inside the accepted range
  EXPECT_DOUBLE_EQ(rig.c->tokPerChar(), 0.25);
  rig.lastUsage = Rig::Prompt(3999);
  // 3999 / 2000 = 1.9995 is still accepted, so the upper bound lies between that and 2.
  EXPECT_DOUBLE_EQ(rig.c->tokPerChar(), 3999.0 / 2000);
  rig.lastUsage = Rig::Prompt(4000);  // 2 is not inside either
  EXPECT_DOUBLE_EQ(rig.c->tokPerChar(), 0.25);
  rig.set({});
  // An empty session has no bytes to divide by and falls back to 0.25.
  EXPECT_DOUBLE_EQ(rig.c->tokPerChar(), 0.25);
}

TEST(CompactionPlan, PinnedPrefix) {
  struct Case {
    const char* name;
    // A window of 0 means the window is unknown; the case names show that the pin limit is then
    // 1500 tokens.
    int64_t window;
    std::vector<provider::Message> messages;
    // Number of leading messages expected to be pinned.
    size_t prefix;
  } cases[] = {
      {"system, small request, summaries",
       100000,
       {Msg("system", "s"), Msg("user", "task"), summaryMsg(), summaryMsg(), Msg("assistant", "a")},
       4},
      {"first request of 2000 tokens is not pinned",
       100000,
       {Msg("system", "s"), Sized("user", 8000), summaryMsg()},
       1},
      {"summaries at the very start", 100000, {summaryMsg(), summaryMsg(), Msg("user", "u")}, 2},
      {"no system, small request", 100000, {Msg("user", "u"), Msg("assistant", "a")}, 1},
      {"unknown window: limit 1500 tokens, pinned",
       0,
       {Msg("system", "s"), Sized("user", 6000)},
       2},
      {"unknown window: 1501 tokens, not pinned", 0, {Msg("system", "s"), Sized("user", 6004)}, 1},
      {"window 1000: limit 150 tokens, pinned", 1000, {Sized("user", 600)}, 1},
      {"window 1000: 151 tokens, not pinned", 1000, {Sized("user", 604)}, 0},
      {"a summary after the tail of others is not pinned",
       100000,
       {Msg("system", "s"), Msg("user", "u"), Msg("user", "v"), summaryMsg()},
       2},
  };
  // Every case passes the ratio 0.25, so an N-byte request counts N / 4 tokens against the pin
  // limit, e.g. 6004 bytes is 1501 tokens.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.ContextWindow = c.window});
    // A leading system message is pinned, then the next message if it is a user request within the
    // limit, then any summaries directly after what is already pinned; a request over the limit
    // stops pinning there, so summaries behind it stay unpinned.
    EXPECT_EQ(rig.c->pinnedPrefixLen(c.messages, 0.25), c.prefix);
  }
}

TEST(CompactionPlan, TailBudgetFloorAndToolBoundaries) {
  // The call carries 400 bytes of arguments, enough that pulling it into the tail overruns what
  // the budget had left.
  provider::Message bigCall = Call("c1", "read", std::string(400, 'a'));
  struct Case {
    const char* name;
    int64_t window;
    int64_t recentKeep;
    std::vector<provider::Message> messages;
    // PrefixEnd is the first index after the pinned prefix and TailStart the first index of the
    // kept tail; the fold is the range between them.
    size_t prefixEnd, tailStart;
  } cases[] = {
      {"everything fits: the first message after the prefix is still folded",
       100000,
       2,
       {Msg("system", "s"), Msg("user", "u"), Msg("assistant", "a"), Msg("user", "u2"),
        Msg("assistant", "b"), Msg("user", "u3")},
       2,
       3},
      {"a tool result behind it pulls the tail back onto its call",
       100000,
       2,
       {Msg("system", "s"), Msg("user", "u"), Call("c1", "ls", "{}"), ToolResult("c1", "ls", "r"),
        Msg("assistant", "b"), Msg("user", "u3")},
       2,
       2},
      {"budget of 500 tokens in a window of 1000",
       1000,
       2,
       {Msg("system", "s"), Msg("user", "x"), Sized("assistant", 1200), Sized("assistant", 1200),
        Sized("assistant", 1200), Sized("assistant", 1200), Sized("assistant", 1200)},
       2,
       5},
      {"the floor keeps recent messages over budget",
       1000,
       4,
       {Msg("system", "s"), Msg("user", "x"), Sized("assistant", 1200), Sized("assistant", 1200),
        Sized("assistant", 1200), Sized("assistant", 1200), Sized("assistant", 1200)},
       2,
       3},
      {"a tool result at the boundary pulls in its call beyond the budget",
       1000,
       2,
       {Msg("system", "s"), Msg("user", "x"), Sized("assistant", 2400), bigCall,
        ToolResult("c1", "read", std::string(392, 'r')), Sized("assistant", 1600),
        Msg("user", "u")},
       2,
       3},
      {"unknown window: the last two messages",
       0,
       2,
       {Msg("system", "s"), Msg("user", "u"), Msg("assistant", "a"), ToolResult("c", "t", "r"),
        Msg("assistant", "b"), ToolResult("d", "t", "r")},
       2,
       4},
      {"unknown window: never start on a tool result",
       0,
       2,
       {Msg("system", "s"), Msg("user", "u"), Msg("assistant", "a"), Msg("assistant", "b"),
        ToolResult("c", "t", "r"), ToolResult("d", "t", "r")},
       2,
       3},
      {"too short: the tail start is raised to the prefix",
       0,
       2,
       {Msg("system", "s"), Msg("user", "u")},
       2,
       2},
      {"three messages: the last one is the fold",
       100000,
       2,
       {Msg("system", "s"), Msg("user", "u"), Msg("assistant", "a")},
       2,
       3},
  };
  // No usage is set, so tokPerChar is the default 0.25; at that ratio each 1200-byte message is
  // 300 tokens against a budget of half the window.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RecentKeep sets how many recent messages the tail keeps even when they exceed the budget, as
    // the floor case shows.
    Rig rig({.ContextWindow = c.window, .RecentKeep = c.recentKeep});
    // The second argument is the minimum fold size; Valid holds only when at least that many
    // messages lie between PrefixEnd and TailStart.
    FoldPlan p = rig.c->planCompaction(c.messages, 1);
    EXPECT_EQ(p.PrefixEnd, c.prefixEnd);
    EXPECT_EQ(p.TailStart, c.tailStart);
    EXPECT_EQ(p.Valid, c.tailStart - c.prefixEnd >= 1);
    // Planned again with a minimum of two, Valid must hold only when the gap holds two or more
    // messages.
    EXPECT_EQ(rig.c->planCompaction(c.messages, 2).Valid, c.tailStart - c.prefixEnd >= 2);
  }
}

TEST(CompactionPlan, PartitionKeepsSmallUserTurns) {
  Rig rig({.ContextWindow = 100000});
  // Expected split: the small user turns are kept, while the summary, the 8000-byte request (2000
  // tokens at 0.25), the assistant message and the tool result are folded.
  std::vector<provider::Message> range = {Msg("user", "small"),      summaryMsg(),
                                          Sized("user", 8000),       Msg("assistant", "a"),
                                          ToolResult("c", "t", "r"), Msg("user", "later")};
  auto part = rig.c->partitionFold(range, 0.25);
  std::vector<std::string> kept, fold;
  // Kept messages are identified by the first five bytes of their content, enough to tell "small"
  // from "later".
  for (auto& m : part.Kept) kept.push_back(provider::ContentString(m.Content).substr(0, 5));
  for (auto& m : part.Fold) fold.push_back(m.Role);
  EXPECT_THAT(kept, ElementsAre("small", "later"));
  // The fold keeps the range's order; the summary and the large request both carry the user role.
  EXPECT_THAT(fold, ElementsAre("user", "user", "assistant", "tool"));
}

TEST(Summarizer, PromptAndTranscript) {
  std::string_view prompt = SummarizerPrompt();
  // The prompt length is asserted exactly, so any change to its wording must update this number.
  EXPECT_EQ(prompt.size(), 1575u);
  size_t at = 0;
  for (const char* h :
       {"## Standing facts & constraints\n", "## Goal\n", "## Decisions & rationale\n",
        "## Files & code\n", "## Commands & outcomes\n", "## Errors & fixes\n",
        "## Pending & next step\n"}) {
    size_t found = prompt.find(h);
    ASSERT_NE(found, std::string_view::npos) << h;
    // Each heading must come after the previous match and appear only once, checked by searching
    // again past its first position.
    EXPECT_GE(found, at) << h << " out of order";
    EXPECT_EQ(prompt.find(h, found + 1), std::string_view::npos) << h << " twice";
    at = found;
  }

  provider::Message thinking = Msg("assistant", "thinking");
  thinking.ReasoningContent = "secret reasoning";
  thinking.ToolCalls.push_back({"c1", "ls", "{\"p\":1}"});
  provider::Message image;
  image.Role = "user";
  image.Content = std::vector<provider::ContentPart>{
      {"text", "look", std::nullopt}, {"image_url", "", provider::ImageURL{"data:img", ""}}};
  // Each message renders as "[role]", its text and a blank line; reasoning is dropped, each tool
  // call becomes "[assistant calls name] args", an assistant without text renders only its calls,
  // a tool result is headed by its tool name, an image part is dropped while its text part stays,
  // and a message with an unknown role is left out.
  EXPECT_EQ(
      renderTranscript({Msg("system", "sys"), Msg("user", "hi"), thinking, Call("c2", "x", "{}"),
                        ToolResult("c1", "ls", "out"), image, Msg("weird", "zzz")}),
      "[system]\nsys\n\n"
      "[user]\nhi\n\n"
      "[assistant]\nthinking\n[assistant calls ls] {\"p\":1}\n\n"
      "[assistant calls x] {}\n\n"
      "[tool ls result]\nout\n\n"
      "[user]\nlook\n\n");
}

}  // namespace
}  // namespace tarnwick::agent
