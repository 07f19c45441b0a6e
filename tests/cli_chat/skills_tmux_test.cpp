// Skills and hooks in the built program's chat, in a real terminal against the standalone
// scripted server: the skill manager's toggle and delete with the session refresh, the
// approval mode across that refresh, and the project trust gate from start to finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_chat/chat_tmux.h"
#include "style/width.h"
#include "support/build_paths.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::ChatTurn;
using testsupport::textAnswer;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::TempTree;

// Fixture whose project holds two skills, alpha and beta. Each SKILL.md has the front-matter
// description "<name>-marker-description", so a test can tell from the scripted server's request
// bodies whether a skill reached the model.
class SkillsTmux : public testsupport::ChatTmuxTest {
 protected:
  SkillsTmux() {
    for (const char* name : {"alpha", "beta"}) {
      // The skills are written in the constructor under project/.tarnwick/skills/<name>/SKILL.md,
      // so both exist before any test opens the chat.
      runner_.Tree().write(std::string("project/.tarnwick/skills/") + name + "/SKILL.md",
                           std::string("---\nname: ") + name + "\ndescription: " + name +
                               "-marker-description\n---\n\nFollow the " + name + " playbook.\n");
    }
  }
  // Absolute folder of a project skill. The delete test matches it against the confirmation shown
  // in the pane and against the filesystem.
  std::string skillDir(const std::string& name) const { return runner_.Project() + "/.tarnwick/skills/" + name; }
  /// /skills, then the manager with its summary and search box.
  void openManager(ChatPane& p) {
    // The summary "available · 2 project" holds only while both fixture skills are present, so
    // open the manager this way before any skill is deleted.
    p.line("/skills");
    p.see("Manage skills");
    p.see("available · 2 project");
    p.see("Search skills...");
  }
};

// Turning alpha off in the manager saves it to the user config's disabled_skills and refreshes the
// session. The next request then carries beta but not alpha, and it still holds the earlier
// answer.
TEST_F(SkillsTmux, ADisabledSkillIsSavedAndLeavesTheNextRequest) {
  serve({textAnswer("before toggle"), textAnswer("after toggle")});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("first");
  p.see("before toggle");
  // The first request must name alpha by its description. This is the baseline the second request
  // is compared against.
  std::vector<std::string> bodies = server_->WaitForBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_NE(bodies[0].find("alpha-marker-description"), std::string::npos) << bodies[0];

  openManager(p);
  p.key("Space");  // the cursor starts on alpha, the first project skill
  p.key("Enter");
  // Both the refresh notice and "switched to" must show before the next line is typed, so that the
  // second request is built from the refreshed session.
  p.see("· disabled skill alpha — refreshing session");
  p.see("· switched to");
  EXPECT_NE(userConfig().find("disabled_skills = [\"alpha\"]"), std::string::npos) << userConfig();

  p.line("second");
  p.see("after toggle");
  bodies = server_->WaitForBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1].find("alpha-marker-description"), std::string::npos) << bodies[1];
  // "- alpha" checks that the skill's list entry is gone as well, not only its description.
  EXPECT_EQ(bodies[1].find("- alpha"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("beta-marker-description"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("before toggle"), std::string::npos) << "the conversation is carried over";
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

// The detail view's Delete action asks for confirmation showing the folder's full path. On "y"
// only alpha's folder goes, and the session refreshes.
TEST_F(SkillsTmux, DeletingAProjectSkillRemovesItsFolderAndRefreshes) {
  serve({});
  // The confirmation cuts the folder's path to the pane; a deep temporary folder needs room.
  ChatPane::Options wide;
  // The pane is widened only when the default is narrower than the path plus 20 columns. For
  // example, a path 150 columns wide gives a pane of at least 170.
  wide.width = std::max(wide.width, style::Width(skillDir("alpha")) + 20);
  ChatPane& p = open({"chat"}, wide);
  p.see(testsupport::kChatTip);
  openManager(p);
  // "l" opens the detail view of the skill under the cursor (alpha), and "j" moves down to the
  // second action, Delete skill.
  p.key("l");
  p.see("/alpha");
  p.see("2. Delete skill");
  p.key("j");
  p.key("Enter");
  p.see("Delete skill /alpha?");
  p.see(skillDir("alpha"));
  // Checked before confirming, so the later absence proves that "y" removed the folder.
  ASSERT_TRUE(std::filesystem::exists(skillDir("alpha")));
  p.key("y");
  p.see("· deleted skill alpha");
  p.see("· switched to");
  EXPECT_FALSE(std::filesystem::exists(skillDir("alpha")));
  EXPECT_TRUE(std::filesystem::exists(skillDir("beta")));
  // Escape closes the manager. gone() waits for its title to leave the pane.
  p.key("Escape");
  p.gone("Manage skills");
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

// The chat starts in yolo and C-y switches back to asking before a refresh. The refreshed session
// must still stop a writing bash call for permission.
TEST_F(SkillsTmux, ARefreshAfterLeavingYoloStillAsksBeforeAWritingCall) {
  // The scripted bash call would create this file, so its absence shows that the call never ran.
  const std::string made = runner_.Project() + "/asked.txt";
  serve({ChatTurn().ToolCall("call_1", "bash", R"({"command":"echo x > asked.txt"})").Response(),
         textAnswer("denied then")});
  ChatPane& p = open({"chat", "--yolo"});
  p.see(testsupport::kChatTip);
  p.key("C-y");  // back to asking; keys are taken in order, so the next line sees it
  // The inline form of the command triggers the same session refresh as a toggle in the manager.
  p.line("/skills disable beta");
  p.see("· disabled skill beta — refreshing session");
  p.see("· switched to");
  p.line("write the file");
  p.see("Permission required");
  EXPECT_FALSE(TempTree::exists(made));
  // After the key "4", the file must still be missing and the scripted answer that follows the
  // call must arrive.
  p.key("4");
  p.see("denied then");
  EXPECT_FALSE(TempTree::exists(made));
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

// Spans two chat runs on the same project. The first runs untrusted: the MCP server, the
// status-line command and the SessionStart hook are all held back. After /hooks trust and a
// restart, the second run loads all three.
TEST_F(SkillsTmux, TheTrustGateHoldsBackUntilHooksTrustAndARestart) {
  const std::string statusMarker = runner_.Tree().path("status-ran");
  const std::string hookMarker = runner_.Tree().path("hook-ran");
  const std::string mcpLog = runner_.Tree().path("mk.log");
  // Declares the MCP server "mk", running the fixture with --log, so the test can later see
  // "tools/list" in mcpLog.
  runner_.Tree().write("project/.mcp.json", R"({"mcpServers":{"mk":{"command":")" + std::string(TW_MCP_FIXTURE) +
                                                R"(","args":["serve","--log",")" + mcpLog + R"("]}}})");
  // The status-line command and the session-start hook each only touch a marker file, so each
  // marker's existence shows whether that command ran.
  runner_.Tree().write("project/tarnwick.toml", "[statusline]\ncommand = \"touch '" + statusMarker + "'\"\n");
  runner_.Tree().write("project/.tarnwick/settings.json",
                       R"({"hooks":{"SessionStart":[{"command":"touch )" + hookMarker + R"("}]}})");
  {
    serve({textAnswer("untrusted answer")});
    ChatPane& p = open({"chat"});
    p.see(testsupport::kChatTip);
    p.see("held back because the project is not trusted");
    p.see("statusline.command");
    p.line("/hooks");
    p.see("project hooks are not trusted; run /hooks trust to enable shell-command hooks");
    p.line("hello");
    p.see("untrusted answer");
    const auto bodies = server_->WaitForBodies(1);
    ASSERT_EQ(bodies.size(), 1u);
    // Untrusted: the request declares none of mk's tools.
    EXPECT_EQ(bodies[0].find("mcp__mk__"), std::string::npos) << bodies[0];
    EXPECT_FALSE(TempTree::exists(statusMarker));
    EXPECT_FALSE(TempTree::exists(hookMarker));

    p.line("/hooks trust");
    p.see("· trusted this project's hooks — they load on the next /new or restart");
    // trust.json under the runner's home must hold the project's canonical path, not the path as
    // the runner gives it.
    const std::string trust = TempTree::read(runner_.Home() + "/.tarnwick/trust.json");
    EXPECT_NE(trust.find(std::filesystem::canonical(runner_.Project()).string()), std::string::npos) << trust;
    p.line("exit");
    EXPECT_EQ(p.status(), 0);
  }
  // The second run uses a new scripted answer. Trust is now read at startup.
  serve({textAnswer("trusted answer")});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  // Polled for up to 60 seconds, because the status-line command runs without the pane showing any
  // sign of it.
  EXPECT_TRUE(Eventually([&] { return TempTree::exists(statusMarker); }, std::chrono::seconds(60)))
      << "the status-line command runs";
  // The held-back notice from the first run must not appear anywhere in the captured pane.
  EXPECT_EQ(p.t().capture().find("held back"), std::string::npos);
  p.line("/hooks");
  p.see("project trusted · config:");
  // The server's tools are declared once it has listed them.
  EXPECT_TRUE(Eventually([&] { return TempTree::read(mcpLog).find("tools/list") != std::string::npos; },
                         std::chrono::seconds(60)));
  p.line("hello again");
  p.see("trusted answer");
  const auto bodies = server_->WaitForBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  // Trusted: the request now declares the mk server's tools under the mcp__mk__ prefix.
  EXPECT_NE(bodies[0].find("mcp__mk__t"), std::string::npos) << bodies[0];
  // A turn starts the session, and with it the project's session-start hook.
  EXPECT_TRUE(Eventually([&] { return TempTree::exists(hookMarker); }, std::chrono::seconds(60))) << "the hook fires";
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

}  // namespace
}  // namespace tarnwick::cli
