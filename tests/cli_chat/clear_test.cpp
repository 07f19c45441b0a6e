// /clear with its confirmation dialog, and /new, against a real controller.
#include <gtest/gtest.h>

#include "live_chat.h"
#include "style/style.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// Fixture on top of LiveChat, so each /clear and /new here runs through a real controller and its
// server instead of scripted state.
class ClearDialog : public LiveChat {
 protected:
  /// A model with one finished turn, a to-do list and an approval pending on screen.
  chatTUI& withHistory() {
    // Builds one finished turn: it queues a reply, submits "hello", waits until the controller
    // reports the turn done, and then gives the model the turn's end.
    chatTUI& m = start();
    server.Enqueue(testsupport::ChatTurn().Text("first answer").Response());
    enter("hello");
    EXPECT_TRUE(turnsDone());
    // The recorded kTurnDone event is passed to Update by hand, as the update loop would, so the
    // model leaves its running state before a dialog is opened.
    m.Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(0)}));
    // A non-empty to-do list gives renderTodoPanel something to draw, so the tests can check that
    // /clear and /new empty it.
    m.todoArgs = R"({"todos":[{"content":"step","status":"pending"}]})";
    return m;
  }
  // Draws the banner the model would draw now, from its current label and width, so tests can
  // compare it with a single transcript slot.
  std::string banner() const {
    // Trailing newlines are trimmed because a transcript slot holds the banner without them.
    std::string b = chatTUI::renderTUIBanner(model->label, "", model->width);
    while (b.ends_with('\n')) b.pop_back();
    return b;
  }
  // Searches every transcript slot for the text as a substring, so a line survives the check even
  // when a prefix such as "  " is added to it.
  bool has(const std::string& text) const {
    for (const std::string& slot : model->transcript) {
      if (slot.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Every case reopens /clear on the same model, presses its keys, and then checks two things:
// whether the dialog is still open, and whether the last line is the clear notice.
TEST_F(ClearDialog, KeysThatCloseMoveOrConfirm) {
  chatTUI& m = withHistory();
  struct Case {
    std::vector<const char*> keys;
    bool cleared;
    bool open;
  };
  // The dialog opens on Cancel (index 1). So "enter" alone only closes it, and Tab twice comes
  // back to Cancel. "up", or shift+tab with left/k, moves to Clear and Enter then clears. "y" or
  // "Y" clears at once, and keys with no binding leave it open.
  const std::vector<Case> cases = {
      {{"enter"}, false, false},          {{"tab", "tab", "enter"}, false, false},
      {{"n"}, false, false},              {{"N"}, false, false},
      {{"esc"}, false, false},            {{"ctrl+c"}, false, false},
      {{"x", "space"}, false, true},      {{"up", "enter"}, true, false},
      {{"y"}, true, false},               {{"j", "Y"}, true, false},
      {{"shift+tab", "left", "k", "enter"}, true, false},
  };
  for (const Case& c : cases) {
    m.runSlashCommand("/clear");
    ASSERT_TRUE(m.clearConfirm.has_value());
    // This is checked again on each loop, so each case shows that a dialog opened after a clear or
    // a cancel still starts on Cancel.
    EXPECT_EQ(m.clearConfirm->confirm, 1) << "the dialog opens on Cancel";
    for (const char* k : c.keys) key(k);
    EXPECT_EQ(m.clearConfirm.has_value(), c.open) << c.keys.front();
    EXPECT_EQ(last() == "  · current context cleared", c.cleared) << c.keys.front() << ": " << last();
    // A dialog left open is closed, so the next /clear starts from a closed state.
    if (c.open) key("esc");
    // A line is committed after a clear, so last() no longer shows the notice, and a later case
    // cannot pass on the notice left by an earlier one.
    if (c.cleared) m.commitLine("after");
  }
}

TEST_F(ClearDialog, ClearingLeavesOnlyTheNewBannerAndTheNotice) {
  chatTUI& m = withHistory();
  // A pending approval is set so the test can check that a clear drops it as well.
  m.pendingApproval = event::Approval{};
  m.runSlashCommand("/clear");
  // Tab moves from Cancel (1) to Clear (0), and a second Tab wraps back to 1.
  key("tab");
  EXPECT_EQ(m.clearConfirm->confirm, 0);
  key("tab");
  EXPECT_EQ(m.clearConfirm->confirm, 1) << "Tab twice returns to the first choice";
  // Shift+Tab goes back to Clear, so the Enter below confirms it.
  key("shift+tab");
  const tui::Cmd cmd = key("enter");
  // A confirmed clear returns a command that yields ClearScreenMsg, so the terminal is wiped along
  // with the model's transcript.
  EXPECT_TRUE(gives<tui::ClearScreenMsg>(cmd));
  // After the clear only two slots remain: the new banner and the notice. The earlier "› hello"
  // turn is gone.
  ASSERT_EQ(m.transcript.size(), 2u);
  EXPECT_EQ(m.transcript[0], banner());
  EXPECT_EQ(m.transcript[1], "  · current context cleared");
  // The to-do panel draws nothing after the clear, because withHistory's to-do list has been
  // dropped.
  EXPECT_EQ(m.renderTodoPanel(), "");
  EXPECT_FALSE(m.pendingApproval.has_value());
}

TEST_F(ClearDialog, ARefusalIsANotice) {
  // The server delays its reply by ten minutes, so the turn is still running when "y" confirms the
  // clear.
  chatTUI& m = start();
  // An answer that waits until the turn is cancelled.
  server.Enqueue(testsupport::ChatTurn().Delay(std::chrono::minutes(10)).Text("slow").Response());
  enter("busy");
  // The refusal depends on this: the controller reports a running turn, so clearing is refused and
  // shown as a notice.
  ASSERT_TRUE(m.ctrl->Running());
  m.runSlashCommand("/clear");
  key("y");
  // The dialog closes even though the clear failed, and the history, including "› busy", stays in
  // the transcript.
  EXPECT_FALSE(m.clearConfirm.has_value());
  EXPECT_EQ(last(), "  · could not clear current context: cannot clear while a turn is running");
  EXPECT_TRUE(has("› busy"));
  // The slow turn is cancelled and waited for, so no running turn is left behind when the test
  // ends.
  m.ctrl->Cancel();
  turnsDone();
}

TEST_F(ClearDialog, ThePanelIsAtLeastFortyWide) {
  chatTUI& m = start();
  m.runSlashCommand("/clear");
  // Widths traced from the cases: 30 columns gives a 40-column panel, the minimum. Width 0 means
  // no size message has come yet, which gives 80. At 100 columns the panel is 100 wide.
  for (auto [w, want] : {std::pair{30, 40}, std::pair{0, 80}, std::pair{100, 100}}) {
    m.width = w;
    const std::string panel = m.renderClearConfirm();
    for (const std::string& line : style::SplitLines(panel)) EXPECT_EQ(style::Width(line), want) << line;
    // The rows for the question, the two choices with the marker on Cancel, and the bottom border
    // must all be drawn at every width.
    for (const char* row : {"│Clear current context without saving?", "│  1. Clear ", "│❯ 2. Cancel ", "└──"}) {
      EXPECT_NE(panel.find(row), std::string::npos) << row << "\n" << panel;
    }
  }
}

TEST_F(ClearDialog, NewKeepsTheTranscriptAboveAFreshBanner) {
  chatTUI& m = withHistory();
  // The slot count is recorded before /new, so the four lines it adds can be addressed from that
  // index.
  const size_t before = m.transcript.size();
  m.runSlashCommand("/new");
  // /new appends four slots: the echoed command, a blank spacer, a fresh banner, and the notice
  // that the old transcript was saved.
  ASSERT_EQ(m.transcript.size(), before + 4);
  EXPECT_EQ(m.transcript[before], "  › /new");
  EXPECT_EQ(m.transcript[before + 1], "");
  EXPECT_EQ(m.transcript[before + 2], banner());
  EXPECT_EQ(m.transcript[before + 3], "  · new session started — previous transcript saved");
  // Unlike /clear, /new keeps the earlier turn in the transcript, and it still empties the to-do
  // panel.
  EXPECT_TRUE(has("› hello"));
  EXPECT_EQ(m.renderTodoPanel(), "");
}

}  // namespace
}  // namespace tarnwick::cli
