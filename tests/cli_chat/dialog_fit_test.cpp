// The rewind and resume dialogs drawn as wide as the screen, the input fitted to a prompt
// a rewind gives back, and an open question dropped when the conversation is replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/log_file.h"
#include "cli/chat/loop.h"
#include "style/style.h"
#include "style/width.h"
#include "switch_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::SwitchChat;

// Every row of a drawn dialog, and the widths they take.
std::vector<int> rowWidths(const std::string& drawn) {
  // Measures each line in terminal columns, so wide characters count by the columns they take
  // rather than by their bytes.
  std::vector<int> out;
  for (const std::string& row : style::SplitLines(drawn)) out.push_back(style::Width(row));
  return out;
}

TEST(DialogFit, RewindAndResumeBoxesAreAsWideAsTheScreen) {
  checkpoint::Meta one, two;
  one.Turn = 0;
  one.Prompt = "first prompt";
  one.Paths = {"a.txt"};
  two.Turn = 1;
  // The 90-character prompt and the 80-character preview are longer than the narrow screens, so
  // the boxes must cut them to keep their width.
  two.Prompt = std::string(90, 'x');
  agent::SessionInfo s1, s2;
  s1.Path = "/tmp/s1.jsonl";
  s1.Turns = 2;
  s1.Preview = "an earlier question";
  s2.Path = "/tmp/s2.jsonl";
  s2.Turns = 1;
  s2.Preview = std::string(80, 'y');
  struct Case {
    int screen, want;
  };
  // A screen whose width is not known yet still gets a box of ten columns.
  for (const Case& c : {Case{30, 30}, Case{80, 80}, Case{100, 100}, Case{0, 10}}) {
    auto m = newChatTUI(nullptr, "", std::nullopt, 80);
    m->started = true;
    // The screen width comes in through a size message, the same way the program sends it.
    m->Update(tui::Msg(tui::WindowSizeMsg{c.screen, 24}));
    // Both rewind stages are drawn, with the second checkpoint selected, and every row of each
    // must match the screen width.
    for (int stage : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "rewind stage " << stage << " at width " << c.screen);
      m->rewind = chatTUI::rewindPicker{{one, two}, 1, stage, 2};
      const std::string drawn = m->renderRewind();
      // Every row of the drawing must have the expected width. At width 0 that is a ten-column
      // box.
      EXPECT_EQ(rowWidths(drawn), std::vector<int>(rowWidths(drawn).size(), c.want)) << drawn;
      // Colour codes are stripped before checking the box corners: the rewind box must start with
      // its top-left corner, and the resume box must end with its bottom-right one.
      EXPECT_TRUE(style::Strip(drawn).starts_with("┌─")) << drawn;
    }
    // The rewind state is reset so the resume picker is drawn without a rewind dialog open.
    m->rewind.reset();
    SCOPED_TRACE(::testing::Message() << "resume picker at width " << c.screen);
    m->resumePick = chatTUI::resumePicker{{s1, s2}, 1, 0};
    const std::string drawn = m->renderResumePicker();
    EXPECT_EQ(rowWidths(drawn), std::vector<int>(rowWidths(drawn).size(), c.want)) << drawn;
    EXPECT_TRUE(style::Strip(drawn).ends_with("─┘")) << drawn;
  }
}

class ReplacedConversation : public SwitchChat {
 protected:
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig();
  }
  /// The model asked a question that is still open on the screen.
  void askOpen(chatTUI& m) {
    // A single question with two options. openChooser puts it on the screen, and the asserts check
    // that it is drawn.
    event::AskQuestion q;
    q.ID = "q1";
    q.Header = "Pick";
    q.Prompt = "Which one?";
    q.Options = {{"a", ""}, {"b", ""}};
    m.openChooser(event::Ask{"ask-1", {q}});
    ASSERT_TRUE(m.chooser);
    ASSERT_NE(style::Strip(m.View().content).find("? Which one?"), std::string::npos);
  }
  /// The n-th turn, finished, its model answers already queued on the server.
  void turn(const std::string& prompt, size_t n) {
    enter(prompt);
    ASSERT_TRUE(turnsDone(n));
    // The n-th recorded turn-done event, at index n - 1, is passed to the model so it goes back to
    // idle (state 0).
    model->Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(n - 1)}));
    ASSERT_EQ(model->state, 0);
  }
};

TEST_F(ReplacedConversation, AResumeDropsAnOpenQuestion) {
  chatTUI& m = startOn("local/m1");
  const std::string saved = m.ctrl->SessionDir() + "/20260101-000010.000000000-saved.jsonl";
  provider::Message user{.Role = "user", .Content = "saved prompt"};
  provider::Message answer{.Role = "assistant", .Content = "saved answer"};
  // A saved two-message session is written into the session directory. The session path is then
  // moved to a new one, so "/resume 1" lands on the saved file.
  ASSERT_TRUE(agent::SaveMessages({user, answer}, saved));
  m.ctrl->SetSessionPath(agent::NewSessionPath(m.ctrl->SessionDir(), "test"));
  askOpen(m);
  m.runResumeCommand("/resume 1");
  ASSERT_EQ(m.ctrl->SessionPath(), saved);
  // Loading another conversation closes the chooser, and its question leaves the screen.
  EXPECT_FALSE(m.chooser);
  const std::string screen = style::Strip(m.View().content);
  EXPECT_EQ(screen.find("? Which one?"), std::string::npos) << screen;
  // Keys reach the input again.
  type("hi");
  EXPECT_EQ(m.input.Value(), "hi");
}

TEST_F(ReplacedConversation, ABranchSwitchDropsAnOpenQuestion) {
  chatTUI& m = startOn("local/m1");
  // The session path is set first, so /branch creates a branch that BranchID can name. The switch
  // then goes back to the first path.
  m.ctrl->SetSessionPath(agent::NewSessionPath(m.ctrl->SessionDir(), "test"));
  server.Enqueue(testsupport::ChatTurn().Text("first answer").Response());
  turn("first", 1);
  const std::string firstPath = m.ctrl->SessionPath();
  enter("/branch later");
  // /branch moves the controller to a new session path, and the question is opened on that branch.
  ASSERT_NE(m.ctrl->SessionPath(), firstPath);
  askOpen(m);
  m.runSwitchCommand("/switch " + agent::BranchID(firstPath));
  ASSERT_EQ(m.ctrl->SessionPath(), firstPath);
  EXPECT_FALSE(m.chooser);
  EXPECT_EQ(style::Strip(m.View().content).find("? Which one?"), std::string::npos);
}

TEST_F(ReplacedConversation, APromptARewindGivesBackGrowsTheInput) {
  chatTUI& m = startOn("local/m1");
  // In yolo mode the write_file call runs without asking. The first reply queued below calls the
  // tool, and the second one ends the turn with text.
  m.ctrl->EnableInteractiveApproval();
  m.ctrl->SetToolApprovalMode("yolo");
  m.Update(tui::Msg(tui::WindowSizeMsg{80, 24}));
  // The bottom block's size is recorded while the input holds a single row, before the turn.
  const int idleRows = m.bottomRows();
  server.Enqueue(testsupport::ChatTurn()
                     .ToolCall("w1", "write_file", R"({"path":"notes.txt","content":"one"})")
                     .Response());
  server.Enqueue(testsupport::ChatTurn().Text("wrote one").Response());
  // The prompt has three lines, so when a rewind hands it back, the input must grow to three rows.
  turn("line 1\nline 2\nline 3", 1);
  m.openRewind();
  ASSERT_TRUE(m.rewind);
  // Enter picks the checkpoint and "c" confirms it. The prompt then goes back into the input.
  key("enter");
  key("c");
  ASSERT_EQ(m.input.Value(), "line 1\nline 2\nline 3");
  EXPECT_EQ(m.input.Height(), 3);
  // Three input rows instead of one make the bottom block two rows taller, and the viewport loses
  // those rows out of the 24.
  EXPECT_EQ(m.bottomRows(), idleRows + 2);
  EXPECT_EQ(m.viewport.Height(), 24 - m.bottomRows());
}

}  // namespace
}  // namespace tarnwick::cli
