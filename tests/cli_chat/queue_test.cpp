// The input history, the feedback queue and taking a prompt back.
#include <gtest/gtest.h>

#include "chat_events.h"
#include "live_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::ChatEvents;
using chattest::LiveChat;

// press puts only a key name into a KeyMsg and passes it straight to the model's Update. Any
// command Update returns is dropped, and the helper always returns true.
class ChatHistory : public ChatEvents {
 protected:
  bool press(const std::string& name) {
    tui::KeyMsg k;
    k.name = name;
    model->Update(tui::Msg(k));
    return true;
  }
};

// Each line is trimmed and an empty line is not stored. A line is dropped only when it repeats the
// newest entry, so " one " after "one" is skipped, but "one" after "two" is kept. That leaves
// three entries.
TEST_F(ChatHistory, TheSameLineTwiceIsStoredOnce) {
  chatTUI& m = start(false);
  for (const char* l : {"one", " one ", "two", "one", ""}) m.rememberSubmittedInput(l);
  EXPECT_EQ(m.submittedInputs, (std::vector<std::string>{"one", "two", "one"}));
}

TEST_F(ChatHistory, UpOnTheSecondLineOfADraftIsLeftToTheTextArea) {
  chatTUI& m = start(false);
  m.rememberSubmittedInput("old");
  m.input.Focus();
  m.input.SetValue("first\nsecond");  // the cursor ends on the second line
  ASSERT_EQ(m.input.Line(), 1);
  EXPECT_FALSE(m.recallSubmittedInput(-1));
  press("up");  // the text area moves the cursor up instead
  EXPECT_EQ(m.input.Value(), "first\nsecond");
  EXPECT_EQ(m.input.Line(), 0);
  press("up");  // now on the first line: recall
  EXPECT_EQ(m.input.Value(), "old");
}

// -1 steps older and +1 newer. submittedInputCursor indexes submittedInputs and is -1 when not
// browsing. With a and b stored: up shows b at 1, up shows a at 0, and a further up stays at 0 yet
// still returns true. Down goes back to b at 1, and down past the newest puts back the draft typed
// before browsing, at -1.
TEST_F(ChatHistory, BrowsingUpStopsAtTheOldestAndDownPastTheNewestRestoresTheDraft) {
  chatTUI& m = start(false);
  for (const char* l : {"a", "b"}) m.rememberSubmittedInput(l);
  m.input.SetValue("draft");
  EXPECT_FALSE(m.recallSubmittedInput(+1));  // down when not browsing is not used
  struct Step {
    int dir;
    const char* shows;
    int cursor;
  };
  for (const Step& s : {Step{-1, "b", 1}, Step{-1, "a", 0}, Step{-1, "a", 0}, Step{+1, "b", 1},
                        Step{+1, "draft", -1}}) {
    EXPECT_TRUE(m.recallSubmittedInput(s.dir));
    EXPECT_EQ(m.input.Value(), s.shows);
    EXPECT_EQ(m.submittedInputCursor, s.cursor);
  }
}

// Rows are counted in code points, not bytes. A 50-point text shows whole. The 51-point one (49 y
// and two two-byte é) keeps 47 y plus "…". The row at queueEditCursor starts with "  ▸ " and the
// others with four spaces. With colour on, the selected row takes palette colour 250 and the rest
// 240, each reset at its end.
TEST_F(ChatHistory, QueueRowsCutAfterFiftyCodePoints) {
  chatTUI& m = start(false);
  const std::string fifty(50, 'x');
  const std::string fiftyOne = std::string(49, 'y') + "éé";
  m.pendingInterject = {fifty, fiftyOne};
  EXPECT_EQ(m.renderQueueIndicator(), "");  // idle: nothing, even with entries
  // State 1 is the value a prompt still awaiting its answer leaves (see ChatUnsend). With it, the
  // queue rows appear.
  m.state = 1;
  m.queueEditCursor = 1;
  EXPECT_EQ(m.renderQueueIndicator(), "    [1] " + fifty + "\n  ▸ [2] " + std::string(47, 'y') + "…");
  colorEnabled = true;
  EXPECT_EQ(m.renderQueueIndicator(), "\x1b[38;5;240m    [1] " + fifty + "\x1b[0m\n\x1b[38;5;250m  ▸ [2] " +
                                          std::string(47, 'y') + "…\x1b[0m");
}

// While state is 1, up from the draft walks the queue from its end, so two ups select index 1 and
// load "second". Enter then writes the edit back in place, clears the input and sets
// queueEditCursor to -1. The next Enter therefore appends a trimmed new entry instead.
TEST_F(ChatHistory, EnterWhileEditingEntryTwoReplacesIt) {
  chatTUI& m = start(false);
  m.state = 1;
  m.pendingInterject = {"first", "second", "third"};
  m.input.SetValue("draft");
  press("up");
  press("up");
  ASSERT_EQ(m.queueEditCursor, 1);
  EXPECT_EQ(m.input.Value(), "second");
  m.input.SetValue("second, better");
  press("enter");
  EXPECT_EQ(m.pendingInterject, (std::vector<std::string>{"first", "second, better", "third"}));
  EXPECT_EQ(last(), "  · queue [2] updated");
  EXPECT_EQ(m.queueEditCursor, -1);
  EXPECT_EQ(m.input.Value(), "");

  m.input.SetValue("  fourth ");
  press("enter");
  EXPECT_EQ(m.pendingInterject.back(), "fourth");
  EXPECT_EQ(last(), "  · feedback queued — will send when the current turn finishes");
}

// A key that is not part of browsing, here left, resets submittedInputCursor to -1. The recalled
// text stays in the input for editing.
TEST_F(ChatHistory, AnyOtherKeyEndsBrowsing) {
  chatTUI& m = start(false);
  m.rememberSubmittedInput("a");
  press("up");
  ASSERT_EQ(m.submittedInputCursor, 0);
  press("left");
  EXPECT_EQ(m.submittedInputCursor, -1);
  EXPECT_EQ(m.input.Value(), "a");  // the input keeps what it shows
}

class ChatUnsend : public LiveChat {};

// Esc on an unanswered prompt removes the two transcript lines the send added. It puts the exact
// text back, pasted-text placeholder included, and marks the turn discarded. The prompt stays in
// submittedInputs, and state stays 1 until the cancelled turn reports its end.
TEST_F(ChatUnsend, EscTakesThePromptBackWithItsText) {
  // The model answers slowly, so the prompt is still without an answer when Esc comes.
  server.Enqueue(testsupport::ChatTurn().Delay(std::chrono::seconds(20)).Text("late").Response());
  chatTUI& m = start();
  m.commitLine("before");
  const size_t before = m.transcript.size();
  const std::string line = "look at [Pasted text #1 +12 lines] please";
  m.input.SetValue(line);
  key("enter");
  ASSERT_EQ(m.state, 1);
  ASSERT_TRUE(m.bubblePending);
  EXPECT_EQ(m.transcript.size(), before + 2);
  EXPECT_EQ(last(), "│ › " + line);

  key("esc");
  EXPECT_EQ(m.input.Value(), line);
  EXPECT_EQ(m.transcript.size(), before);
  EXPECT_FALSE(m.bubblePending);
  EXPECT_TRUE(m.turnDiscarded);
  EXPECT_EQ(m.state, 1);  // until the cancelled turn reports its end
  ASSERT_TRUE(turnsDone());
  EXPECT_FALSE(m.ctrl->Running());
  EXPECT_TRUE(m.submittedInputs == std::vector<std::string>{line});
}

}  // namespace
}  // namespace tarnwick::cli
