// The built program's chat as a user meets it: a 100×30 tmux pane, the standalone
// scripted model server, a temporary home whose config.toml names it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/log_file.h"
#include "provider/message.h"
#include "cli_chat/chat_tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::ChatTurn;
using testsupport::textAnswer;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::TempTree;

// The exact notice the --yolo run must print; the test matches it as a substring of the pane
// capture, so any change to the program's wording must be made here too.
constexpr const char* kYoloNotice =
    "YOLO on — approval-gated tool calls run without asking (Ctrl+Y switches back)";

// Adds two helpers to the shared tmux chat fixture: one installs a session-end hook, the other
// collects saved logs; both work inside the per-test temporary tree owned by runner_.
class ChatLaunch : public testsupport::ChatTmuxTest {
 protected:
  // A global session-end hook that writes a marker file; its path.
  std::string sessionEndMarker() {
    // The marker lives in the temporary tree, so it starts out absent; callers that reuse it
    // across runs delete it first.
    const std::string marker = runner_.Tree().path("session-ended");
    // The hook's command wraps the path in single quotes so that a temporary path with spaces
    // stays one argument to touch.
    runner_.Tree().write("home/.tarnwick/settings.json",
                         R"({"hooks":{"SessionEnd":[{"command":"touch ')" + marker + R"('"}]}})");
    return marker;
  }
  // The texts of every saved conversation, joined.
  std::string savedConversations() const {
    std::string all;
    // Order does not matter here: callers only search the joined text for substrings.
    for (const std::string& log : sessionLogs()) all += TempTree::read(log);
    return all;
  }
};

TEST_F(ChatLaunch, StartsWithTheBannerOnTheAlternateScreenWithMouseReporting) {
  serve({});
  ChatPane& p = open({"chat"});
  p.see("tarnwick chat");
  p.see(testsupport::kChatTip);
  p.flagIs("#{alternate_on}", "1");
  p.flagIs("#{mouse_sgr_flag}", "1");
  // With the default environment, unlike the dropEnv case below, no "  ! " warning row may appear.
  EXPECT_EQ(p.t().capture().find("  ! "), std::string::npos);
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, WithoutTheKeyTheBannerNamesTheVariable) {
  serve({});
  ChatPane& p = open({"chat"}, {.dropEnv = {"TEST_KEY"}});
  p.see(testsupport::kChatTip);
  p.see("  ! ");
  const std::string screen = p.t().capture();
  // The warning row is located first so that the variable name is searched for only after it, not
  // anywhere on screen.
  const size_t warn = screen.find("  ! ");
  ASSERT_NE(warn, std::string::npos);
  EXPECT_NE(screen.find("TEST_KEY", warn), std::string::npos) << screen;
  // The tip must be drawn above the warning, so its offset in the capture is smaller.
  EXPECT_LT(screen.find(testsupport::kChatTip), warn);
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, ATurnShowsTheBubbleTheAnswerAndTheUsage) {
  serve({textAnswer("ANSWER-ONE from the model")});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("hello");
  p.see("│ › hello");
  p.see("ANSWER-ONE from the model");
  p.see(" tok ");
  const std::string screen = p.t().capture();
  // The search starts after the answer, so the "  · " row found is the usage line under it, not an
  // earlier dotted row.
  const size_t usage = screen.find("  · ", screen.find("ANSWER-ONE"));
  ASSERT_NE(usage, std::string::npos) << screen;
  EXPECT_NE(screen.find(" tok ", usage), std::string::npos) << screen;
  // WaitForBodies blocks until the scripted server has received that many request bodies; the
  // single body must carry the typed prompt.
  const auto bodies = server_->WaitForBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("hello"), std::string::npos);
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, WithColourTheBubbleHasNoBar) {
  serve({textAnswer("coloured answer")});
  // Dropping NO_COLOR turns colour on, and the bubble then loses its "│" bar, as the next two
  // checks show.
  ChatPane& p = open({"chat"}, {.dropEnv = {"NO_COLOR"}});
  p.see(testsupport::kChatTip);
  p.line("hello");
  p.see("coloured answer");
  const std::string screen = p.t().capture();
  EXPECT_NE(screen.find("  › hello"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("│ › hello"), std::string::npos) << screen;
  // captureEscapes keeps the escape sequences, so a CSI introducer proves colour codes were
  // emitted.
  EXPECT_NE(p.captureEscapes().find("\x1b["), std::string::npos);
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, AnApprovedWritingCallRunsAndNotifies) {
  const std::string notes = runner_.Tree().path("notify-calls");
  // The fake notify-send appends its arguments to the notes file, letting the test read which
  // notifications fired and in what order.
  runner_.WriteFakeProgram("notify-send", "#!/bin/sh\necho \"$*\" >> '" + notes + "'\n");
  const std::string made = runner_.Project() + "/made.txt";
  // Two scripted replies: first a bash tool call that writes made.txt and prints RAN-OK, then a
  // closing text; the config enables notifications.
  serve({ChatTurn().ToolCall("call_1", "bash", R"({"command":"echo written > made.txt && echo RAN-OK"})").Response(),
         textAnswer("all done")},
        "[notifications]\nenabled = true\n");
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("make the file");
  p.see("Permission required");
  for (const char* choice : {"1. Allow once", "2. Allow", "3. Always allow", "4. Deny"}) p.see(choice);
  // The notification is asynchronous, so the test polls for up to a minute instead of reading
  // once.
  EXPECT_TRUE(Eventually([&] { return TempTree::read(notes).find("Approval needed") != std::string::npos; },
                         std::chrono::seconds(60)))
      << TempTree::read(notes);
  // The file must not exist before approval, proving the call waits for the user.
  EXPECT_FALSE(TempTree::exists(made));
  // "1" picks "Allow once" from the menu checked above.
  p.key("1");
  p.see("all done");
  p.see("RAN-OK");
  EXPECT_TRUE(TempTree::exists(made));
  const auto bodies = server_->WaitForBodies(2);
  ASSERT_GE(bodies.size(), 2u);
  // The second request must carry the tool result, as a tool-role message holding the command's
  // output.
  EXPECT_NE(bodies[1].find("\"role\":\"tool\""), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[1].find("RAN-OK"), std::string::npos) << bodies[1];
  EXPECT_TRUE(Eventually([&] { return TempTree::read(notes).find("Turn finished") != std::string::npos; },
                         std::chrono::seconds(60)))
      << TempTree::read(notes);
  // Both notes are present by now; the approval note must come before the turn-finished note.
  EXPECT_LT(TempTree::read(notes).find("Approval needed"), TempTree::read(notes).find("Turn finished"));
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, EscBeforeTheAnswerTakesThePromptBack) {
  // The first answer never comes while the chat runs: Esc must take the prompt back.
  serve({ChatTurn().Delay(std::chrono::minutes(10)).Text("too late").Response(), textAnswer("second try answered")});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("slow");
  p.see("│ › slow");
  // Esc is pressed only after the server holds the request, so it cancels an in-flight turn rather
  // than one not yet sent.
  ASSERT_EQ(server_->WaitForBodies(1).size(), 1u);
  p.key("Escape");
  // Cancelling removes the bubble and puts "slow" back in the input, where the next Enter sends it
  // again.
  p.gone("│ › slow");
  p.see("slow");
  EXPECT_EQ(p.t().capture().find("too late"), std::string::npos);
  p.key("Enter");
  p.see("second try answered");
  p.see("│ › slow");
  const auto bodies = server_->WaitForBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("slow"), std::string::npos);
  // Even after the second turn, the late first reply must never be drawn.
  EXPECT_EQ(p.t().capture().find("too late"), std::string::npos);
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, FeedbackTypedDuringATurnIsQueuedAndSentNext) {
  // The first answer is held until the feedback typed during its turn has been queued.
  const std::string release = runner_.Tree().path("release");
  serve({ChatTurn().HoldUntil(release).Text("first finished").Response(), textAnswer("second finished")});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("start");
  ASSERT_EQ(server_->WaitForBodies(1).size(), 1u);
  p.queue("two");
  p.see("  · feedback queued — will send when the current turn finishes");
  p.see("    [1] two");
  // Writing the release file lets the held first reply go out, ending the turn so the queued text
  // is sent next.
  runner_.Tree().write("release", "");
  p.see("second finished");
  const auto bodies = server_->WaitForBodies(2);
  ASSERT_EQ(bodies.size(), 2u);
  // The second request carries the queued text.
  EXPECT_NE(bodies[1].find("two"), std::string::npos) << bodies[1];
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, ShellLinesAndNotesStayLocal) {
  serve({});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  // A "!" line runs in a local shell and a "#" line is remembered as a note; neither may reach the
  // server, checked before and after exit.
  p.line("!echo hi-from-shell");
  p.see("hi-from-shell");
  p.line("# tabs please");
  p.see("  · remembered → ");
  EXPECT_TRUE(server_->Bodies().empty());
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
  EXPECT_TRUE(server_->Bodies().empty());
}

// Every way out ends with status 0, the terminal as it was and the controller closed.
TEST_F(ChatLaunch, EveryEndingRestoresTheTerminalAndClosesTheController) {
  // Each ending uses keys, a typed line, a signal, or a mix of these; a zero signal means none is
  // sent.
  struct Ending {
    std::string name;
    std::vector<std::string> keys;  // pressed in order
    std::string line;               // typed, then Enter
    int signal = 0;                 // sent by pid
  };
  const Ending endings[] = {
      {"ctrl+c twice", {"C-c", "C-c"}, "", 0},
      {"ctrl+d", {"C-d"}, "", 0},
      {"exit", {}, "exit", 0},
      {"terminate", {}, "", SIGTERM},
      {"hang-up", {}, "", SIGHUP},
      {"interrupt from outside", {}, "", SIGINT},
  };
  // Every case gets a fresh server and pane; the marker is removed first so a file left by the
  // previous case cannot satisfy the final check.
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    const std::string marker = sessionEndMarker();
    std::filesystem::remove(marker);
    serve({textAnswer("ENDING-ANSWER")});
    ChatPane& p = open({"chat"});
    p.see(testsupport::kChatTip);
    p.flagIs("#{alternate_on}", "1");
    // A turn starts the session, whose end the hook marks.
    p.line("hello");
    p.see("ENDING-ANSWER");
    // The ending is applied only once the chat is idle, so it never lands mid-turn.
    ASSERT_TRUE(p.idle());
    for (const std::string& k : e.keys) p.key(k);
    if (!e.line.empty()) p.line(e.line);
    if (e.signal != 0) {
      const int pid = p.pid();
      ASSERT_GT(pid, 0);
      // The signal goes straight to the chat's process id, as an outside sender would send it, not
      // through keys.
      ASSERT_EQ(::kill(pid, e.signal), 0);
    }
    EXPECT_EQ(p.status(), 0);
    p.expectTerminalRestored();
    // The hook may finish after the process exits, so the marker is polled for up to thirty
    // seconds.
    EXPECT_TRUE(Eventually([&] { return TempTree::exists(marker); }, std::chrono::seconds(30)));
  }
}

TEST_F(ChatLaunch, TerminateWhileIdleSavesTheConversation) {
  serve({textAnswer("SAVED-ANSWER")});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("hello");
  p.see("SAVED-ANSWER");
  const int pid = p.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(p.status(), 0);
  // The SIGTERM exit must still have written the log, with both the prompt and the answer.
  const std::string saved = savedConversations();
  EXPECT_NE(saved.find("hello"), std::string::npos) << saved;
  EXPECT_NE(saved.find("SAVED-ANSWER"), std::string::npos) << saved;
  p.expectTerminalRestored();
}

// Ctrl+Z leaves the alternate screen and the shell reports the job stopped; bringing it back must
// restore the alternate screen and redraw the banner.
TEST_F(ChatLaunch, CtrlZReturnsToTheShellAndFgRepaints) {
  serve({});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.key("C-z");
  p.flagIs("#{alternate_on}", "0");
  p.see("Stopped");
  p.foreground();
  p.flagIs("#{alternate_on}", "1");
  p.see(testsupport::kChatTip);
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
  p.expectTerminalRestored();
}

TEST_F(ChatLaunch, NativeScrollbackKeepsTheTranscriptInTheTerminalsHistory) {
  // Each environment setting, applied alone, must switch the chat to native scrollback, so the
  // alternate screen stays off throughout.
  const std::vector<std::string> switches[] = {{"TERMUX_VERSION=1"}, {"PREFIX=/data/data/com.termux/files/usr"}};
  for (const auto& env : switches) {
    SCOPED_TRACE(env[0]);
    serve({textAnswer("NATIVE-ANSWER")});
    ChatPane& p = open({"chat"}, {.addEnv = env});
    p.see(testsupport::kChatTip);
    EXPECT_EQ(p.flag("#{alternate_on}"), "0");
    p.line("hello");
    p.see("NATIVE-ANSWER");
    EXPECT_EQ(p.flag("#{alternate_on}"), "0");
    p.line("exit");
    EXPECT_EQ(p.status(), 0);
    // capture(true) includes the pane's history, where banner, bubble and reply must appear in
    // that order.
    const std::string history = p.t().capture(true);
    const size_t banner = history.find(testsupport::kChatTip);
    const size_t bubble = history.find("│ › hello");
    const size_t reply = history.find("NATIVE-ANSWER");
    ASSERT_NE(banner, std::string::npos) << history;
    ASSERT_NE(bubble, std::string::npos) << history;
    ASSERT_NE(reply, std::string::npos) << history;
    EXPECT_LT(banner, bubble);
    EXPECT_LT(bubble, reply);
  }
}

TEST_F(ChatLaunch, TheUsersStatusLineCommandGetsTheContextAndIsShown) {
  const std::string input = runner_.Tree().path("statusline-input");
  // The fake command saves its stdin to the input file and prints one row that the chat should
  // show.
  runner_.WriteFakeProgram("status-probe", "#!/bin/sh\ncat > '" + input + "'\necho STATUS-ROW-OUT\n");
  // The 4321 given with the answer must come back to the status command as "contextUsed":4321.
  serve({textAnswer("status answer", 4321)}, "[statusline]\ncommand = \"status-probe\"\n");
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  p.line("hello");
  p.see("status answer");
  EXPECT_TRUE(Eventually([&] { return TempTree::read(input).find("\"contextUsed\":4321") != std::string::npos; },
                         std::chrono::seconds(60)))
      << TempTree::read(input);
  const std::string got = TempTree::read(input);
  // "cat >" truncates the file on each run, so it holds only the latest input, which must be a
  // single line.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  p.see("STATUS-ROW-OUT");
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, AProjectsStatusLineCommandRunsOnlyWhenTrusted) {
  const std::string marker = runner_.Tree().path("project-statusline-ran");
  // The project file asks to run a command that touches the marker; the marker's existence shows
  // whether it ran.
  runner_.Tree().write("project/tarnwick.toml", "[statusline]\ncommand = \"touch '" + marker + "'\"\n");
  {
    serve({});
    ChatPane& p = open({"chat"});
    p.see(testsupport::kChatTip);
    // Untrusted, the chat names the setting it skipped, and the marker stays absent.
    p.see("statusline.command");
    p.line("exit");
    EXPECT_EQ(p.status(), 0);
    EXPECT_FALSE(TempTree::exists(marker));
  }
  // Trust is keyed by the canonical project path, with symlinks resolved.
  runner_.Tree().write("home/.tarnwick/trust.json",
                       R"({"projects":{")" + std::filesystem::canonical(runner_.Project()).string() + R"(":true}})");
  serve({});
  ChatPane& p = open({"chat"});
  p.see(testsupport::kChatTip);
  EXPECT_TRUE(Eventually([&] { return TempTree::exists(marker); }, std::chrono::seconds(60)));
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, ResumeAndContinueWithoutATerminalOrSessionsFail) {
  serve({});
  // Run starts the program outside tmux, without a terminal; with no saved sessions, -c fails with
  // exit status 1.
  auto none = runner_.Run({"chat", "-c"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no saved session to resume — start a new one with `tarnwick chat`\n");

  // One saved session exists now, so --resume fails for lack of a terminal, not for lack of
  // sessions.
  std::vector<provider::Message> msgs(1);
  msgs[0].Role = "user";
  msgs[0].Content = "an old question";
  ASSERT_TRUE(agent::SaveMessages(msgs, sessionsDir() + "/old.jsonl"));
  auto noTTY = runner_.Run({"chat", "--resume"});
  EXPECT_EQ(noTTY.status, 1);
  EXPECT_EQ(noTTY.err, "--resume needs an interactive terminal; pass --continue for the most recent session\n");
  EXPECT_EQ(noTTY.out, "");
}

TEST_F(ChatLaunch, ResumePicksOneOfTheTenNewestAndReplaysIt) {
  // Twelve sessions with modification times ten minutes apart make s11 the newest and s0 the
  // oldest; the picker's ten then run from question 11 down to question 2.
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    const std::string path = saveTurn("s" + n, "question " + n, "reply " + n);
    const time_t when = 1700000000 + i * 600;
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  serve({});
  ChatPane& p = open({"chat", "--resume"});
  p.see("Resume which session?");
  p.see("1 turns · question 11");
  p.see("1 turns · question 2");
  const std::string menu = p.t().capture();
  // The newline keeps "question 1" from matching "question 10" or "question 11".
  EXPECT_EQ(menu.find("question 1\n"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("question 0"), std::string::npos) << menu;
  // One "j" moves the highlight from question 11 to question 10, which is the session replayed.
  p.key("j");
  p.key("Enter");
  p.see(testsupport::kChatTip);
  p.see("│ › question 10");
  p.see("reply 10");
  const std::string screen = p.t().capture();
  EXPECT_LT(screen.find(testsupport::kChatTip), screen.find("│ › question 10"));
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

TEST_F(ChatLaunch, AnUnknownModelOnAFreshMachineOpensTheWizardOnce) {
  // No serve() call means no config file is written, which is the fresh-machine case that opens
  // the setup wizard.
  ChatPane& p = open({"chat", "--model", "nosuch"});
  p.see("Configured model is no longer available — re-running setup.");
  p.see("Language · 语言");
  // "q" cancels the wizard, and the program exits with status 1.
  p.key("q");
  p.see("setup cancelled.");
  EXPECT_EQ(p.status(), 1);
  p.expectTerminalRestored();
}

TEST_F(ChatLaunch, AnUnknownModelWithAConfigFileIsAStartUpError) {
  serve({});
  ChatPane& p = open({"chat", "--model", "nosuch"});
  p.see("error: unknown model \"nosuch\"");
  EXPECT_EQ(p.status(), 1);
  // The whole history, scrollback included, must never show the wizard's notice.
  EXPECT_EQ(p.t().capture(true).find("re-running setup"), std::string::npos);
}

TEST_F(ChatLaunch, YoloShowsItsNoticeAndRunsGatedCallsWithoutAsking) {
  const std::string made = runner_.Project() + "/yolo.txt";
  // The tool call writes yolo.txt; under --yolo it runs with no approval menu.
  serve({ChatTurn().ToolCall("call_1", "bash", R"({"command":"echo y > yolo.txt"})").Response(), textAnswer("yolo done")});
  ChatPane& p = open({"chat", "--yolo"});
  p.see(testsupport::kChatTip);
  p.see(kYoloNotice);
  const std::string screen = p.t().capture();
  EXPECT_LT(screen.find(testsupport::kChatTip), screen.find(kYoloNotice));
  p.line("write it");
  p.see("yolo done");
  EXPECT_TRUE(TempTree::exists(made));
  // The full history, not just the visible screen, must lack the approval prompt.
  EXPECT_EQ(p.t().capture(true).find("Permission required"), std::string::npos);
  p.line("exit");
  EXPECT_EQ(p.status(), 0);
}

}  // namespace
}  // namespace tarnwick::cli
