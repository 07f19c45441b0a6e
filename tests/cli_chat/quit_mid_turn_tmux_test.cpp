// Ways out of the built program's chat that the usual endings do not cover, in a real
// terminal: quitting by key while the first answer still streams keeps the prompt, and a
// signal from outside whose default ends the process leaves the terminal as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_chat/chat_tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::ChatTurn;
using testsupport::textAnswer;

class QuitMidTurnTmux : public testsupport::ChatTmuxTest {};

TEST_F(QuitMidTurnTmux, CtrlDWhileTheFirstAnswerStreamsKeepsThePrompt) {
  const std::string release = runner_.Tree().path("release");
  // The answer stops after its first words until the test releases it, after the quit.
  serve({ChatTurn().Text("STREAMING-START\n\nmore ").HoldUntil(release).Text("never seen").Response()});
  {
    ChatPane& p = open({"chat"});
    p.see(testsupport::kChatTip);
    p.line("REMEMBER-THIS-PROMPT");
    p.see("STREAMING-START");
    p.see(ChatPane::kRunningMark);
    p.key("C-d");
    EXPECT_EQ(p.status(), 0);
    p.expectTerminalRestored();
  }
  std::ofstream(release) << "go";
  ASSERT_EQ(sessionLogs().size(), 1u);

  ChatPane& again = open({"chat", "--continue"});
  again.see(testsupport::kChatTip);
  again.see("REMEMBER-THIS-PROMPT");
  again.line("exit");
  EXPECT_EQ(again.status(), 0);
}

// The chat on the alternate screen with mouse reporting on, then a signal it does not
// handle itself: the terminal comes back before the signal takes its default effect.
TEST_F(QuitMidTurnTmux, SignalsWhoseDefaultEndsTheProcessRestoreTheTerminal) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGQUIT, "QUIT"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGALRM, "ALRM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({});
    ChatPane& p = open({"chat"});
    p.see(testsupport::kChatTip);
    p.flagIs("#{alternate_on}", "1");
    p.flagIs("#{mouse_any_flag}", "1");
    const int pid = p.pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    EXPECT_EQ(p.status(), 128 + c.signal);
    p.expectTerminalRestored();
  }
}

// The same for the raw-mode menu that picks a conversation before the chat starts.
TEST_F(QuitMidTurnTmux, AQuitSignalDuringTheResumeMenuRestoresTheTerminal) {
  serve({});
  saveTurn("one", "a stored task", "ok");
  ChatPane& p = open({"chat", "--resume"});
  p.see("Resume which session?");
  p.see("a stored task");
  const int pid = p.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGQUIT), 0);
  EXPECT_EQ(p.status(), 128 + SIGQUIT);
  EXPECT_TRUE(p.sameTerminalMode()) << ::tarnwick::testing::TempTree::read(p.file("stty.before")) << " vs "
                                    << ::tarnwick::testing::TempTree::read(p.file("stty.after"));
}

}  // namespace
}  // namespace tarnwick::cli
