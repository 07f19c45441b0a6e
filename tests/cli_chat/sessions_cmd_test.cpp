// /resume with its picker and argument completion, and /tree, /branch and /switch,
// against a real controller and logs in its sessions directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agent/log_file.h"
#include "cli/render/style.h"
#include "style/width.h"
#include "switch_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::SwitchChat;
using namespace std::chrono_literals;

class SessionCommands : public SwitchChat {
 protected:
  void SetUp() override {
    SwitchChat::SetUp();
    writeUserConfig();
  }
  /// n saved sessions, the first the most recent; their paths in that order.
  std::vector<std::string> saveSessions(int n) {
    const std::string dir = model->ctrl->SessionDir();
    std::vector<std::string> paths;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string path = dir + "/2026010" + std::to_string(i % 10) + "-0000" + std::to_string(10 + i) +
                               ".000000000-s" + std::to_string(i) + ".jsonl";
      provider::Message user{.Role = "user", .Content = "prompt " + std::to_string(i + 1)};
      provider::Message answer{.Role = "assistant", .Content = "answer " + std::to_string(i + 1)};
      EXPECT_TRUE(agent::SaveMessages({user, answer}, path));
      std::filesystem::last_write_time(path, now - std::chrono::minutes(10 * (i + 1)));
      paths.push_back(path);
    }
    return paths;
  }
  /// A turn that stays open until the test cancels it.
  void startSlowTurn() {
    // The answer is delayed 30 s, and the wait lasts until the controller reports Running.
    // endSlowTurn cancels it and waits for its end, so no turn outlives the test.
    server.Enqueue(testsupport::ChatTurn().Delay(30s).Text("late").Response());
    enter("slow");
    ASSERT_TRUE(tarnwick::testing::Eventually([&] { return model->ctrl->Running(); }, 30s));
  }
  void endSlowTurn() {
    model->ctrl->Cancel();
    ASSERT_TRUE(turnsDone(1));
  }
};

TEST_F(SessionCommands, NoSessionToResume) {
  chatTUI& m = startOn("local/m1");
  enter("/resume");
  EXPECT_EQ(last(), "  · no saved session to resume — start a new one with `tarnwick chat`");
  EXPECT_FALSE(m.resumePick);
}

// paths[0] is made the current session. The list marks it with › on row 1, and the picker opens
// with active 0 but sel 1, so Enter switches away.
TEST_F(SessionCommands, ListAndPickerMarkTheCurrentSession) {
  chatTUI& m = startOn("local/m1");
  const std::vector<std::string> paths = saveSessions(3);
  m.ctrl->SetSessionPath(paths[0]);
  enter("/resume");
  const std::vector<std::string> lines = style::SplitLines(style::Strip(last()));
  ASSERT_EQ(lines.size(), 4u) << last();
  EXPECT_NE(lines[0].find("sessions (/resume <n> to switch)"), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("› 1  ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("  1 turns · prompt 1")) << lines[1];
  // The time: two-digit month, day, hour and minute.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex("(› |  )[0-9]+  [0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  1 turns · prompt [0-9]+")))
        << lines[i];
  }
  EXPECT_TRUE(lines[2].starts_with("  2  ")) << lines[2];
  ASSERT_TRUE(m.resumePick);
  EXPECT_EQ(m.resumePick->sel, 1);
  EXPECT_EQ(m.resumePick->active, 0);
  const std::vector<std::string> panel = style::SplitLines(style::Strip(m.renderResumePicker()));
  ASSERT_GE(panel.size(), 4u);
  EXPECT_NE(panel[2].find("  1. 1 turns · prompt 1 (active)"), std::string::npos) << panel[2];
  EXPECT_NE(panel[3].find("❯ 2. 1 turns · prompt 2"), std::string::npos) << panel[3];

  // Enter resumes the highlighted session and replays it.
  const size_t before = m.transcript.size();
  // Enter resumes paths[1], and the replay ends with that session's last answer.
  key("enter");
  EXPECT_FALSE(m.resumePick);
  EXPECT_EQ(m.ctrl->SessionPath(), paths[1]);
  const std::vector<std::string> out = since(before);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[1], "  -- resumed session --");
  EXPECT_NE(out.back().find("answer 2"), std::string::npos) << out.back();
}

// 0, one past the count and a non-number all give the same hint naming the range. 1 is the current
// session.
TEST_F(SessionCommands, ResumeArgumentsAreChecked) {
  chatTUI& m = startOn("local/m1");
  const std::vector<std::string> paths = saveSessions(3);
  m.ctrl->SetSessionPath(paths[0]);
  for (const char* line : {"/resume 0", "/resume 4", "/resume x"}) {
    enter(line);
    EXPECT_EQ(last(), "  · pick a session 1–3 (run /resume to list)") << line;
  }
  enter("/resume 1");
  EXPECT_EQ(last(), "  · already in that session");

  // During a turn the command refuses before it looks at the session; the picker looks
  // at the session first.
  startSlowTurn();
  m.runResumeCommand("/resume 1");
  EXPECT_EQ(last(), "  · finish or cancel the current turn before resuming");
  m.openResumePicker();
  m.resumePick->sel = 0;
  // sel 0 is the active session, so the picker reports that even mid-turn. sel 2 gets past it and
  // meets the running-turn check.
  m.applyResumePick();
  EXPECT_EQ(last(), "  · already in that session");
  m.openResumePicker();
  m.resumePick->sel = 2;
  m.applyResumePick();
  EXPECT_EQ(last(), "  · finish or cancel the current turn before resuming");
  endSlowTurn();
}

// recentSessions keeps 10 of the 12 files. After "/resume " completion offers labels 1 to 10, each
// hinting its turn count and first prompt. Typing 1 narrows to labels starting with 1, and 11 is
// refused with the 1–10 hint.
TEST_F(SessionCommands, TenRecentSessionsAreListedAndOffered) {
  chatTUI& m = startOn("local/m1");
  saveSessions(12);
  EXPECT_EQ(chatTUI::recentSessions(m.ctrl->SessionDir()).size(), 10u);
  type("/resume ");
  std::vector<std::string> want;
  for (int i = 1; i <= 10; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(labels(), want);
  EXPECT_NE(m.completion.items[0].hint.find(" · 1 turns · prompt 1"), std::string::npos) << m.completion.items[0].hint;
  type("1");
  EXPECT_EQ(labels(), (std::vector<std::string>{"1", "10"}));
  m.completion = {};
  enter("/resume 11");
  EXPECT_EQ(last(), "  · pick a session 1–10 (run /resume to list)");
}

// /branch refuses 0 and negative turns with its usage, as /switch does with no argument. Each
// finished turn is fed back as kTurnDone so the model leaves its running state. A non-number like
// "later" is taken as the name. Branching prints the tree ending in "current" and moves to a new
// session path.
TEST_F(SessionCommands, BranchArgumentsAndSwitching) {
  chatTUI& m = startOn("local/m1");
  m.ctrl->SetSessionPath(agent::NewSessionPath(m.ctrl->SessionDir(), "test"));
  for (const char* line : {"/branch 0", "/branch -2"}) {
    enter(line);
    EXPECT_EQ(last(), "  · usage: /branch [turn] [name]") << line;
  }
  enter("/switch");
  EXPECT_EQ(last(), "  · usage: /switch <branch id|name>");

  server.Enqueue(testsupport::ChatTurn().Text("first answer").Response());
  enter("first");
  ASSERT_TRUE(turnsDone(1));
  m.Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(0)}));
  const std::string firstPath = m.ctrl->SessionPath();

  enter("/branch later");
  const std::string tree = style::Strip(last());
  EXPECT_TRUE(tree.starts_with("branches:")) << tree;
  EXPECT_NE(tree.find("later"), std::string::npos) << tree;
  EXPECT_TRUE(tree.ends_with("  current")) << tree;
  EXPECT_NE(m.ctrl->SessionPath(), firstPath);

  // The branch list is offered to /switch, and switching back replays.
  type("/switch ");
  // Two items: the original session and the "later" branch.
  EXPECT_EQ(m.completion.items.size(), 2u) << ::testing::PrintToString(labels());
  m.completion = {};
  const size_t before = m.transcript.size();
  enter("/switch " + agent::BranchID(firstPath));
  EXPECT_EQ(m.ctrl->SessionPath(), firstPath);
  const std::vector<std::string> out = since(before);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[2], "  -- switched branch --");

  server.Enqueue(testsupport::ChatTurn().Text("second answer").Response());
  m.completion = {};
  enter("second");
  ASSERT_TRUE(turnsDone(2));
  m.Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(1)}));
  // Turn 2 now exists on the original branch, so this forks from it under the name experiment.
  enter("/branch 2 experiment");
  const std::vector<std::string> forked = since(before);
  EXPECT_NE(std::find(forked.begin(), forked.end(), "  -- branched from turn 2 --"), forked.end());
  m.showBranchTree();
  EXPECT_NE(style::Strip(last()).find("experiment"), std::string::npos);
}

// At width 10 the branch tree still wraps at 20 display columns, its lower bound.
TEST_F(SessionCommands, TheTreeWrapsAtTwentyColumnsAtLeast) {
  chatTUI& m = startOn("local/m1");
  m.ctrl->SetSessionPath(agent::NewSessionPath(m.ctrl->SessionDir(), "test"));
  server.Enqueue(testsupport::ChatTurn().Text("first answer").Response());
  enter("a long first prompt for the title");
  ASSERT_TRUE(turnsDone(1));
  m.Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(0)}));
  m.Update(tui::Msg(tui::WindowSizeMsg{10, 24}));
  m.showBranchTree();
  const std::vector<std::string> lines = style::SplitLines(last());
  ASSERT_GT(lines.size(), 2u);
  int widest = 0;
  for (const std::string& l : lines) widest = std::max(widest, style::Width(l));
  EXPECT_EQ(widest, 20);
}

// Only recognised parts are coloured: the header accent, tree drawing, id and turn count dim, the
// title plain and "current" accent. A line with no turn count, and the whole "branches: none"
// text, come back unchanged.
TEST(BranchTreeLines, ColoursEachPart) {
  const bool saved = colorEnabled;
  colorEnabled = true;
  EXPECT_EQ(chatTUI::renderBranchTree("branches: none"), "branches: none");
  EXPECT_EQ(chatTUI::renderBranchTreeLine("branches:"), accent("branches:"));
  EXPECT_EQ(chatTUI::renderBranchTreeLine("└─ 0101-000010.000  fix  2 turns  current"),
            dim("└─ ") + dim("0101-000010.000") + "  fix  " + dim("2 turns") + "  " + accent("current"));
  EXPECT_EQ(chatTUI::renderBranchTreeLine("│  ├─ abc  title  1 turns"),
            dim("│  ├─ ") + dim("abc") + "  title  " + dim("1 turns"));
  EXPECT_EQ(chatTUI::renderBranchTreeLine("├─ abc  title"), "├─ abc  title");
  // colorEnabled is a global, restored to its saved value before the last check, which expects the
  // line unchanged.
  colorEnabled = saved;
  EXPECT_EQ(chatTUI::renderBranchTreeLine("└─ id  fix  2 turns  current"), "└─ id  fix  2 turns  current");
}

}  // namespace
}  // namespace tarnwick::cli
