// The mode switches of the chat: plan mode, YOLO, verbose reasoning, automatic plan mode
// and the mode pill's label.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/chat/modes.h"
#include "config/load.h"
#include "live_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// The twelve rows cover each combination of plan, goal and the three approval modes, checked with
// the last argument false for the classic layout and true for the desktop one. A plan row never
// shows "Goal". The two layouts differ only under "auto", where classic adds "+Approve", and in
// the bare "ask" case, which reads "Auto" in classic and "Ask" in desktop.
TEST(ModeTag, BothLayouts) {
  struct Case {
    bool plan, goal;
    const char* approval;
    const char* classic;
    const char* desktop;
  };
  const std::vector<Case> cases = {
      {true, false, "yolo", "Plan+YOLO", "Plan+YOLO"},   {true, true, "yolo", "Plan+YOLO", "Plan+YOLO"},
      {true, false, "auto", "Plan+Approve", "Plan"},     {true, true, "auto", "Plan+Approve", "Plan"},
      {false, true, "yolo", "Goal+YOLO", "Goal+YOLO"},   {false, true, "auto", "Goal+Approve", "Goal+Auto"},
      {false, false, "yolo", "YOLO", "YOLO"},            {false, false, "auto", "Auto+Approve", "Auto"},
      {true, false, "ask", "Plan", "Plan"},              {true, true, "ask", "Plan", "Plan"},
      {false, true, "ask", "Goal", "Goal"},              {false, false, "ask", "Auto", "Ask"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the message, e.g. "auto plan goal".
    const std::string what = std::string(c.approval) + (c.plan ? " plan" : "") + (c.goal ? " goal" : "");
    EXPECT_EQ(modeTag(c.plan, c.goal, c.approval, false), c.classic) << what;
    EXPECT_EQ(modeTag(c.plan, c.goal, c.approval, true), c.desktop) << what;
  }
}

// Surrounding blanks and letter case are ignored, "ask" counts as "on", and anything unrecognised,
// the empty string included, comes back as "off".
TEST(ModeTag, AutoPlanValues) {
  for (const auto& [v, want] : std::vector<std::pair<std::string, std::string>>{
           {"on", "on"}, {" ASK ", "on"}, {"off", "off"}, {"", "off"}, {"maybe", "off"}}) {
    EXPECT_EQ(cliAutoPlanMode(v), want) << v;
  }
}

// Moves the working directory into the project before each test so that config loading finds the
// project's files. TearDown restores the old directory so later tests start where they expect.
class Modes : public LiveChat {
 protected:
  void SetUp() override {
    LiveChat::SetUp();
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(project_);
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    LiveChat::TearDown();
  }
  // Reads the value back from the user config file on disk, not from the model's in-memory config,
  // so it shows what was actually saved.
  std::string storedAutoPlan() { return config::LoadForEdit(tmp_.path("xdg/tarnwick/config.toml")).Agent.AutoPlan; }
  std::string userConfig() { return tmp_.read(tmp_.path("xdg/tarnwick/config.toml")); }
  std::filesystem::path cwd_;
};

// Entering plan mode stops a running goal, and leaving plan mode does not bring it back.
TEST_F(Modes, PlanModeClearsARunningGoalAndDoesNotRestoreIt) {
  chatTUI& m = start();
  m.ctrl->SetGoal("ship it");
  ASSERT_EQ(m.ctrl->GoalStatus(), "running");
  EXPECT_EQ(m.modeTagText(), "Goal");
  key("shift+tab");
  EXPECT_TRUE(m.planMode);
  EXPECT_EQ(m.ctrl->Goal(), "");
  EXPECT_EQ(m.modeTagText(), "Plan");
  key("shift+tab");
  EXPECT_FALSE(m.planMode);
  EXPECT_EQ(m.ctrl->Goal(), "");
  EXPECT_EQ(m.modeTagText(), "Auto");
  // A goal that is no longer running does not count.
  m.ctrl->SetGoal("again");
  // The new goal runs again, so with approval set to "auto" the classic layout shows
  // "Goal+Approve".
  m.ctrl->SetToolApprovalMode("auto");
  EXPECT_EQ(m.modeTagText(), "Goal+Approve");
  // Only the layout changes here, from a fresh config, and the label becomes "Goal+Auto".
  m.cfg = std::make_shared<config::Config>();
  m.cfg->UI.ShortcutLayout = "desktop";
  EXPECT_EQ(m.modeTagText(), "Goal+Auto");
}

// The loop starts from each non-YOLO mode in turn. ctrl+y, meta+y and super+y all toggle. Only
// entering YOLO adds a notice line. super+y enters YOLO again, giving the second notice, and
// ctrl+y leaves it, so the mode ends on from with two new lines.
TEST_F(Modes, YoloGoesBackToTheModeItCameFromAndIsAnnouncedOnlyOnTheWayIn) {
  chatTUI& m = start();
  for (const char* from : {"auto", "ask"}) {
    m.ctrl->SetToolApprovalMode(from);
    const size_t before = m.transcript.size();
    key("ctrl+y");
    EXPECT_EQ(m.ctrl->ToolApprovalMode(), "yolo");
    ASSERT_EQ(m.transcript.size(), before + 1) << from;
    EXPECT_EQ(last(), "  · " + std::string(kYoloOnNotice));
    EXPECT_EQ(m.modeTagText(), "YOLO");
    key("meta+y");
    EXPECT_EQ(m.ctrl->ToolApprovalMode(), from);
    EXPECT_EQ(m.transcript.size(), before + 1) << "switching back is silent";
    key("super+y");
    key("ctrl+y");
    EXPECT_EQ(m.ctrl->ToolApprovalMode(), from);
    EXPECT_EQ(m.transcript.size(), before + 2);
  }
}

// The layered config also holds the project's .mcp.json server. Saving the toggle must write
// show_reasoning without copying that server into the user file, and must keep the file's existing
// [[providers]] section.
TEST_F(Modes, VerboseSavesOnlyItsSettingIntoTheFileItCameFrom) {
  chatTUI& m = start();
  tmp_.write("project/.mcp.json", R"({"mcpServers":{"projsrv":{"command":"echo"}}})");
  auto layered = config::LoadForRoot(".");
  ASSERT_TRUE(layered) << layered.error().message();
  m.cfg = std::make_shared<config::Config>(*layered);
  m.showReasoning = false;

  key("ctrl+o");
  EXPECT_TRUE(m.showReasoning);
  EXPECT_EQ(last(), "  · verbose on — thinking text will be shown");
  EXPECT_TRUE(m.cfg->UI.ShowReasoning);
  const std::string saved = userConfig();
  EXPECT_NE(saved.find("show_reasoning = true"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("projsrv"), std::string::npos) << "the project's servers stay out of the user's file:\n" << saved;
  EXPECT_NE(saved.find("[[providers]]"), std::string::npos) << saved;

  // With a project file, that file is the one written.
  tmp_.write("project/tarnwick.toml", "[ui]\nshow_reasoning = true\n");
  // With show_reasoning already true, /verbose turns it off. The false value goes only into the
  // project file, and the user file still says true.
  m.runSlashCommand("/verbose");
  EXPECT_EQ(last(), "  · verbose off — thinking text will stay collapsed");
  EXPECT_NE(tmp_.read(tmp_.path("project/tarnwick.toml")).find("show_reasoning = false"), std::string::npos);
  EXPECT_NE(userConfig().find("show_reasoning = true"), std::string::npos);

  // During a turn Ctrl+O flips silently.
  m.state = 1;
  const size_t before = m.transcript.size();
  key("ctrl+o");
  EXPECT_TRUE(m.showReasoning);
  EXPECT_EQ(m.transcript.size(), before);
  m.state = 0;
}

// The rows run in order on one model, so each row sees the value the earlier rows left. The bare
// command reports the current value. An invalid value or extra words leave the value unchanged.
// "OFF" finally stores off.
TEST_F(Modes, AutoPlanCommand) {
  chatTUI& m = start();
  struct Case {
    const char* line;
    const char* notice;
  };
  const std::vector<Case> cases = {
      {"/auto-plan", "  · auto-plan: off (usage: /auto-plan off|on)"},
      {"/auto-plan ask", "  · auto-plan set to on"},
      {"/auto-plan", "  · auto-plan: on (usage: /auto-plan off|on)"},
      {"/auto-plan maybe", "  · auto-plan: auto_plan \"maybe\": must be off|on"},
      {"/auto-plan on off", "  · usage: /auto-plan off|on"},
      {"/auto-plan OFF", "  · auto-plan set to off"},
  };
  for (const Case& c : cases) {
    m.runSlashCommand(c.line);
    EXPECT_EQ(last(), c.notice) << c.line;
    if (std::string(c.line) == "/auto-plan ask") {
      EXPECT_EQ(storedAutoPlan(), "on");
    }
  }
  EXPECT_EQ(storedAutoPlan(), "off");
  // Rewriting the user file for auto_plan keeps its providers section.
  EXPECT_NE(userConfig().find("[[providers]]"), std::string::npos) << userConfig();

  // An answer that waits until the turn is cancelled.
  server.Enqueue(testsupport::ChatTurn().Delay(std::chrono::minutes(10)).Text("slow").Response());
  enter("take your time");
  ASSERT_TRUE(m.ctrl->Running());
  // While the turn runs, the change is refused and the stored value stays off.
  m.runSlashCommand("/auto-plan on");
  EXPECT_EQ(last(), "  · finish or cancel the current turn before changing auto-plan");
  EXPECT_EQ(storedAutoPlan(), "off");
  // Cancels the delayed answer and waits for the turn to end, so that the fixture tears down with
  // nothing in flight.
  m.ctrl->Cancel();
  turnsDone();
}

}  // namespace
}  // namespace tarnwick::cli
