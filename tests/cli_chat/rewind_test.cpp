// The rewind dialog against a real controller whose turns edit a file: its keys, its
// actions and its rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "style/width.h"
#include "switch_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::SwitchChat;

// Turns here really run write_file in the project directory, so each rewind action can be checked
// against notes.txt on disk.
class RewindDialog : public SwitchChat {
 protected:
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig();
  }
  /// One turn that writes content to notes.txt, then answers.
  void editTurn(const std::string& prompt, const std::string& content, size_t n) {
    // Each turn needs two queued responses: the tool call, then the answer after its result. n is
    // 1-based; it makes the call id unique and picks the n-th kTurnDone event. That event is fed
    // back by hand so the model's state returns to 0 before the next turn.
    server.Enqueue(testsupport::ChatTurn()
                       .ToolCall("w" + std::to_string(n), "write_file",
                                 R"({"path":"notes.txt","content":")" + content + R"("})")
                       .Response());
    server.Enqueue(testsupport::ChatTurn().Text("wrote " + content).Response());
    enter(prompt);
    ASSERT_TRUE(turnsDone(n));
    model->Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(n - 1)}));
    ASSERT_EQ(model->state, 0);
  }
  /// Two edits: "one" in the turn "first", "two" in the turn "second".
  chatTUI& twoEdits() {
    chatTUI& m = startOn("local/m1");
    m.ctrl->EnableInteractiveApproval();
    m.ctrl->SetToolApprovalMode("yolo");
    editTurn("first", "one", 1);
    // A two-line prompt lets tests check that rows join lines and that a conversation rewind
    // returns it verbatim.
    editTurn("second\nline", "two", 2);
    return m;
  }
  std::string notes() const { return tarnwick::testing::TempTree::read(tmp_.path("project/notes.txt")); }
};

TEST_F(RewindDialog, NothingToRewindOpensNothing) {
  chatTUI& m = startOn("local/m1");
  enter("/rewind");
  EXPECT_EQ(last(), "  · nothing to rewind yet");
  EXPECT_FALSE(m.rewind);
}

// Two esc presses open the dialog on the newest turn. In stage 0 the action letters do nothing,
// and up/down and k/j move the selection, stopping at both ends. From 1, k then up end at 0 and j
// returns to 1, so enter opens stage 1 for turn 2. Its six scope rows clamp too. Each esc steps
// back one stage, then closes the dialog.
TEST_F(RewindDialog, KeysOfBothStagesStayInBounds) {
  chatTUI& m = twoEdits();
  key("esc");
  key("esc");
  ASSERT_TRUE(m.rewind);
  EXPECT_EQ(m.rewind->sel, 1) << "opens on the last turn";
  EXPECT_NE(style::Strip(m.View().content).find("⟲ Rewind — pick a turn"), std::string::npos);
  for (const char* letter : {"b", "c", "d", "f", "s", "u"}) {
    key(letter);
    ASSERT_TRUE(m.rewind) << letter;
    EXPECT_EQ(m.rewind->stage, 0) << letter;
  }
  EXPECT_EQ(notes(), "two") << "no letter acted in stage 0";
  key("down");
  EXPECT_EQ(m.rewind->sel, 1);
  key("k");
  key("up");
  EXPECT_EQ(m.rewind->sel, 0);
  key("j");
  key("enter");
  EXPECT_EQ(m.rewind->stage, 1);
  key("up");
  EXPECT_EQ(m.rewind->scope, 0) << "up on row 1 stays";
  for (int i = 0; i < 7; ++i) key("down");
  EXPECT_EQ(m.rewind->scope, 5) << "down on row 6 stays";
  const std::string panel = style::Strip(m.renderRewind());
  EXPECT_NE(panel.find("⟲ Restore to turn 2 second line"), std::string::npos) << panel;
  EXPECT_NE(panel.find("❯ 6. Summarize up to here"), std::string::npos) << panel;
  key("esc");
  EXPECT_EQ(m.rewind->stage, 0);
  key("esc");
  EXPECT_FALSE(m.rewind);
}

// d restores only the files. notes.txt goes back to what turn 1 left before turn 2 wrote "two",
// the dialog closes and the input stays empty.
TEST_F(RewindDialog, CodeOnlyRestoresTheFileAndLeavesTheInput) {
  chatTUI& m = twoEdits();
  ASSERT_EQ(notes(), "two");
  m.openRewind();
  key("enter");
  key("d");
  EXPECT_FALSE(m.rewind);
  EXPECT_EQ(notes(), "one");
  EXPECT_EQ(m.input.Value(), "");
}

// c rewinds only the conversation: turn 2's prompt returns to the input and its messages leave
// History, while turn 1's and the file stay. The "|" separators let the search for "first|" match
// a whole message.
TEST_F(RewindDialog, ConversationRewindPutsThePromptBack) {
  chatTUI& m = twoEdits();
  m.openRewind();
  key("enter");
  key("c");
  EXPECT_EQ(m.input.Value(), "second\nline");
  EXPECT_EQ(notes(), "two") << "the code stays";
  std::string kept;
  for (const provider::Message& msg : m.ctrl->History()) kept += provider::ContentString(msg.Content) + "|";
  EXPECT_NE(kept.find("first|"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("second"), std::string::npos) << kept;
}

// The dialog's turn number is the one the controller's notices then name.
TEST_F(RewindDialog, TitleAndNoticesNumberTheTurnAlike) {
  // Pass 0 builds the session; pass 1 reuses *model, which still lists two turns after the code
  // rewind. Selection is 0-based, while the title and the controller's notice both name turn
  // sel+1.
  for (const int sel : {0, 1}) {
    SCOPED_TRACE(sel);
    chatTUI& m = sel == 0 ? twoEdits() : *model;
    m.openRewind();
    m.rewind->sel = sel;
    key("enter");
    const std::string shown = std::to_string(sel + 1);
    EXPECT_NE(style::Strip(m.View().content).find("⟲ Restore to turn " + shown + " "),
              std::string::npos);
    const size_t before = sink->Notices().size();
    key("d");
    const std::vector<std::string> notices = sink->Notices();
    ASSERT_EQ(notices.size(), before + 1);
    // rfind at position 0 only checks that the notice starts with this prefix.
    EXPECT_EQ(notices.back().rfind("rewound code to turn " + shown + " — ", 0), 0u) << notices.back();
  }
}

// f forks from the selected turn. The new output is a blank line, the branch title, then a line
// naming tarnwick.
TEST_F(RewindDialog, ForkReplaysUnderTheBranchTitle) {
  chatTUI& m = twoEdits();
  const size_t before = m.transcript.size();
  m.openRewind();
  key("enter");
  key("f");
  const std::vector<std::string> out = since(before);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "  -- branched from turn 2 --");
  EXPECT_NE(out[2].find("tarnwick"), std::string::npos) << out[2];
}

// up then enter picks turn 1, and s returns the command that makes the summary, leaving
// summaryPending set until deliver runs it. Meanwhile typing reaches the input, but Enter neither
// sends nor clears it. The two edit turns made four requests, so five means the summary asked
// once.
TEST_F(RewindDialog, ASummaryRunsInTheBackgroundAndHoldsEnter) {
  chatTUI& m = twoEdits();
  server.Enqueue(testsupport::ChatTurn().Text("the summary").Response());
  m.openRewind();
  key("up");
  key("enter");
  tui::Cmd summary = key("s");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(m.summaryPending);
  EXPECT_FALSE(m.rewind);
  // Keys still reach the input at once, and Enter sends nothing while the summary runs.
  type("next");
  EXPECT_EQ(m.input.Value(), "next");
  key("enter");
  EXPECT_EQ(m.input.Value(), "next");
  EXPECT_EQ(m.state, 0);
  deliver(summary);
  EXPECT_FALSE(m.summaryPending);
  EXPECT_EQ(server.Requests().size(), 5u) << "the summary asked the model once";
}

// turnLabel joins lines with spaces, shows "(empty)" for a blank prompt and appends the file count
// with its plural. Its limit follows the width: at 40 a label keeps 19 x plus "…", and at 100 a
// 60-character prompt fits while 120 is cut to 69 plus "…".
TEST_F(RewindDialog, RowsShowOneLineWithTheFileCount) {
  struct Case {
    std::string prompt;
    std::vector<std::string> paths;
    int width;
    std::string want;
  };
  const std::string sixty(60, 'x');
  const std::vector<Case> cases = {
      {"fix it", {"a"}, 80, "fix it  (1 file)"},
      {"fix it", {"a", "b", "c"}, 80, "fix it  (3 files)"},
      {"fix it", {}, 80, "fix it"},
      {"two\nlines", {}, 80, "two lines"},
      {" \n ", {}, 80, "(empty)"},
      {sixty, {}, 40, std::string(19, 'x') + "…"},
      {sixty, {}, 100, sixty},
      {sixty + sixty, {}, 100, std::string(69, 'x') + "…"},
  };
  for (const Case& c : cases) {
    checkpoint::Meta meta;
    meta.Prompt = c.prompt;
    meta.Paths = c.paths;
    EXPECT_EQ(chatTUI::turnLabel(meta, c.width), c.want) << c.prompt << " @" << c.width;
  }
  EXPECT_EQ(chatTUI::oneLine(sixty, 48), std::string(47, 'x') + "…");
}

}  // namespace
}  // namespace tarnwick::cli
