// Key presses of the main input and of the approval banner, against a real controller.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "live_chat.h"

namespace tarnwick::cli {
namespace {

using namespace std::chrono_literals;
using chattest::LiveChat;

// Uses LiveChat as it is: start(), key(), enter() and the fake clock act on a chat with a real
// controller.
class ChatKeys : public LiveChat {};

TEST_F(ChatKeys, DoubleEscOpensRewindOnlyWithinTheWindow) {
  struct Case {
    std::chrono::milliseconds gap;
    bool opens;
  };
  // 599 ms still opens the dialog and 700 ms does not, so the window's end lies between them.
  for (const Case& c : {Case{599ms, true}, Case{700ms, false}}) {
    // Each case starts a new chat so the first Esc always begins unarmed.
    chatTUI& m = start();
    const size_t before = m.transcript.size();
    // key() returns the command the press produced; an empty one converts to false.
    EXPECT_FALSE(key("esc"));
    // The fake clock moves forward without sleeping.
    clock->Advance(c.gap);
    EXPECT_FALSE(key("esc"));
    // Without checkpoints the dialog reports that there is nothing to rewind.
    EXPECT_EQ(m.transcript.size() > before && last() == "  · nothing to rewind yet", c.opens) << c.gap.count();
    // A press that acted disarms; one that came too late re-arms.
    EXPECT_EQ(!m.lastEsc, c.opens) << c.gap.count();
    // The controller is closed before the next case starts another chat.
    m.ctrl->Close();
  }
}

TEST_F(ChatKeys, DoubleCtrlCQuitsWithinOneAndAHalfSeconds) {
  struct Case {
    std::chrono::milliseconds gap;
    bool quits;
  };
  // 1400 ms still quits and 1600 ms does not.
  for (const Case& c : {Case{1400ms, true}, Case{1600ms, false}}) {
    chatTUI& m = start();
    // The first press only arms, leaving the notice as the transcript's last line.
    EXPECT_FALSE(gives<tui::QuitMsg>(key("ctrl+c")));
    EXPECT_EQ(last(), "  · press Ctrl+C again to quit");
    clock->Advance(c.gap);
    EXPECT_EQ(gives<tui::QuitMsg>(key("ctrl+c")), c.quits) << c.gap.count();
    m.ctrl->Close();
  }
}

// Ctrl+C with text in the input empties it and clears the armed time, so the next press arms again
// instead of quitting.
TEST_F(ChatKeys, CtrlCOnATypedLineClearsItAndDisarms) {
  chatTUI& m = start();
  key("ctrl+c");  // armed
  m.input.SetValue("draft");
  EXPECT_FALSE(gives<tui::QuitMsg>(key("ctrl+c")));
  EXPECT_EQ(m.input.Value(), "");
  EXPECT_FALSE(m.lastCtrlCAt);
  EXPECT_FALSE(gives<tui::QuitMsg>(key("ctrl+c")));  // arms again instead of quitting
}

TEST_F(ChatKeys, QuitWordsQuitAndOtherWordsDoNot) {
  start();
  // Surrounding spaces are ignored, as "  quit  " shows.
  for (const char* w : {"exit", "quit", ":q", "  quit  "}) EXPECT_TRUE(gives<tui::QuitMsg>(enter(w))) << w;
  // The match is case-sensitive: "Quit" is an ordinary line.
  EXPECT_FALSE(gives<tui::QuitMsg>(enter("Quit")));
}

TEST_F(ChatKeys, HashSpaceStoresANoteAndHashWordIsAPrompt) {
  server.Enqueue(testsupport::ChatTurn().Text("ok").Response());
  chatTUI& m = start();
  // "#" followed by a space stores a note and starts no turn, so state stays 0.
  enter("# use tabs");
  EXPECT_EQ(m.state, 0);
  EXPECT_TRUE(last().starts_with("  · remembered → ")) << last();
  // The stored file's path is what follows the arrow in the notice.
  const std::string path = last().substr(std::string("  · remembered → ").size());
  std::ifstream in(path);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(stored.find("use tabs"), std::string::npos) << path;

  // Without the space after "#", the line is sent as a prompt and a turn starts (state 1).
  enter("#note");
  EXPECT_EQ(m.state, 1);
  EXPECT_EQ(last(), "│ › #note");
  // Waits for the turn to end before reading the server's requests.
  ASSERT_TRUE(turnsDone());
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_NE(server.Requests().back().body.find("#note"), std::string::npos);
}

TEST_F(ChatKeys, LoneBangGivesTheUsage) {
  chatTUI& m = start();
  enter("!");
  EXPECT_EQ(last(), "  · usage: !<command>  (e.g. !ls -la)");
  EXPECT_EQ(m.state, 0);
  EXPECT_EQ(m.input.Value(), "");
}

TEST_F(ChatKeys, AProjectFilePathBecomesAReferenceAndDoubleSlashIsSentAsTyped) {
  tmp_.write("project/notes.txt", "hello notes\n");
  const std::string file = project_ + "/notes.txt";
  chatTUI& m = start();
  // enter() returns the command that resolves the references; running it is what yields
  // refsResolvedMsg.
  tui::Cmd resolve = enter(file);
  EXPECT_EQ(m.state, 0);  // the turn starts when the references are resolved
  bool found = false;
  for (const auto& msg : run(resolve)) {
    if (const auto* r = msg.As<refsResolvedMsg>()) {
      found = true;
      // The sent text is the path with "@" in front, while "restore" keeps the path as typed.
      EXPECT_EQ(r->sent, "@" + file);
      EXPECT_EQ(r->restore, file);
      ASSERT_TRUE(r->block);
      EXPECT_NE(provider::ContentString(*r->block).find("hello notes"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);

  server.Enqueue(testsupport::ChatTurn().Text("ok").Response());
  // A line starting with "//" is not taken as a command and goes out as typed.
  enter("//x");
  EXPECT_EQ(m.state, 1);
  EXPECT_EQ(last(), "│ › //x");
  ASSERT_TRUE(turnsDone());
  // Quoted in the check so the whole JSON string value is exactly "//x".
  EXPECT_NE(server.Requests().back().body.find("\"//x\""), std::string::npos);
}

TEST_F(ChatKeys, EnterWhileARebuildOrACompactionIsPendingKeepsTheLine) {
  // A pointer to member walks the two flags, one fresh chat each.
  for (bool chatTUI::*flag : {&chatTUI::modelSwitchPending, &chatTUI::compactPending}) {
    chatTUI& m = start();
    m.*flag = true;
    enter("hello");
    EXPECT_EQ(m.input.Value(), "hello");
    EXPECT_EQ(m.state, 0);
    // Nothing is added to the submitted history either.
    EXPECT_TRUE(m.submittedInputs.empty());
    m.ctrl->Close();
  }
  // Neither case sent any request.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ChatKeys, PgUpWithTheApprovalBannerOpenScrollsAndKeepsIt) {
  chatTUI& m = start();
  // A hundred lines make the transcript taller than the viewport, so there is room to scroll up.
  for (int i = 0; i < 100; ++i) m.commitLine("line " + std::to_string(i));
  m.pendingApproval = event::Approval{"c1", "bash", "ls"};
  // layout() sizes the viewport for the banner before it is moved to the bottom.
  m.layout();
  m.viewport.GotoBottom();
  const int before = m.viewport.YOffset();
  key("pgup");
  EXPECT_LT(m.viewport.YOffset(), before);
  EXPECT_TRUE(m.pendingApproval);
}

TEST_F(ChatKeys, CtrlVDuringATurnDoesNothingAndCtrlZSuspends) {
  chatTUI& m = start();
  m.state = 1;
  m.input.SetValue("typed");
  // During a turn Ctrl+V returns no command and leaves the input as it was.
  EXPECT_FALSE(key("ctrl+v"));
  EXPECT_EQ(m.input.Value(), "typed");
  EXPECT_TRUE(gives<tui::SuspendMsg>(key("ctrl+z")));
}

// The approval banner's keys against a real approval request of a running turn.
class ApprovalKeys : public LiveChat {
 protected:
  // Starts a turn whose model calls bash twice and waits for the first approval request.
  void awaitApproval(std::string_view tool = "bash") {
    // Three answers: two identical bash calls, then closing text.
    server.Enqueue(testsupport::ChatTurn()
                       .ToolCall("call_1", std::string(tool), R"({"command":"touch made.txt"})")
                       .Response());
    server.Enqueue(testsupport::ChatTurn()
                       .ToolCall("call_2", std::string(tool), R"({"command":"touch made.txt"})")
                       .Response());
    server.Enqueue(testsupport::ChatTurn().Text("done").Response());
    chatTUI& m = start();
    // Approval requests now wait for the user instead of being settled by the controller.
    m.ctrl->EnableInteractiveApproval();
    enter("run it");
    ASSERT_TRUE(tarnwick::testing::Eventually(
        [&] { return !sink->OfKind(event::Kind::kApprovalRequest).empty(); }, std::chrono::seconds(30)));
    // The request is copied into the model by hand so the following key acts on it.
    m.pendingApproval = sink->OfKind(event::Kind::kApprovalRequest)[0].Approval;
  }
  std::vector<event::Event> results() const { return sink->OfKind(event::Kind::kToolResult); }
};

TEST_F(ApprovalKeys, CapitalAAllowsForTheSession) {
  awaitApproval();
  key("A");
  EXPECT_FALSE(model->pendingApproval);
  ASSERT_TRUE(turnsDone());
  // The second identical call ran without asking.
  EXPECT_EQ(sink->OfKind(event::Kind::kApprovalRequest).size(), 1u);
  ASSERT_EQ(results().size(), 2u);
  for (const auto& r : results()) EXPECT_TRUE(r.Tool.Err.empty()) << r.Tool.Err;
  EXPECT_TRUE(std::filesystem::exists(project_ + "/made.txt"));
}

TEST_F(ApprovalKeys, NDeniesAndCtrlCCancelsThenDenies) {
  awaitApproval();
  key("n");
  EXPECT_FALSE(model->pendingApproval);
  ASSERT_TRUE(tarnwick::testing::Eventually([&] { return !results().empty(); }, std::chrono::seconds(30)));
  // A denied call still produces a tool result, whose output starts with "blocked".
  EXPECT_TRUE(results()[0].Tool.Output.starts_with("blocked")) << results()[0].Tool.Output;
  EXPECT_FALSE(std::filesystem::exists(project_ + "/made.txt"));

  ASSERT_TRUE(tarnwick::testing::Eventually(
      [&] { return sink->OfKind(event::Kind::kApprovalRequest).size() >= 2; }, std::chrono::seconds(30)));
  // The second call asks again, and that request is handed to the model the same way.
  model->pendingApproval = sink->OfKind(event::Kind::kApprovalRequest)[1].Approval;
  key("ctrl+c");
  EXPECT_FALSE(model->pendingApproval);
  ASSERT_TRUE(turnsDone());
  EXPECT_FALSE(model->ctrl->Running());
  // The cancelled turn never asked the model a third time.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(LiveChat, ApprovalKeysTable) {
  struct Case {
    const char* key;
    const char* tool;
    bool closes;
    bool planAfter;
  };
  // closes: the banner goes away; planAfter: plan mode is still on afterwards.
  const Case cases[] = {
      {"enter", "exit_plan_mode", true, false}, {"n", "exit_plan_mode", true, true},
      {"y", "exit_plan_mode", true, false},     {"Y", "bash", true, true},
      {"4", "exit_plan_mode", true, true},      {"esc", "exit_plan_mode", true, true},
      {"space", "bash", false, true},           {"up", "bash", false, true},
      {"left", "bash", false, true},            {"x", "bash", false, true},
  };
  // One chat serves every row; plan mode and a request with a made-up id are set again before each
  // key.
  chatTUI& m = start();
  for (const Case& c : cases) {
    m.planMode = true;
    m.pendingApproval = event::Approval{"nope", c.tool, ""};
    key(c.key);
    EXPECT_EQ(!m.pendingApproval, c.closes) << c.key;
    EXPECT_EQ(m.planMode, c.planAfter) << c.key << " " << c.tool;
  }
}

}  // namespace
}  // namespace tarnwick::cli
