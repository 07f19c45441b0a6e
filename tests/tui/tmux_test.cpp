// The demo program in a real terminal: tmux on a socket of its own per test, a bash
// without start-up files in an 80×24 pane, keys sent with send-keys, and the screen read
// with capture-pane, polled for the expected text up to a generous bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "proc/proc.h"
#include "style/style.h"
#include "style/width.h"
#include "support/build_paths.h"
#include "support/temp_tree.h"
#include "support/tmux.h"

namespace tarnwick::tui {
namespace {

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using testsupport::kTmuxPatience;
using testsupport::Tmux;

// Each test gets its own temporary folder and a tmux server rooted there, opened in SetUp.
class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override { open(tree_.root()); }

  // Can be called again with another folder, as the endings test does, to get a fresh server and
  // shell.
  void open(const std::string& dir) {
    dir_ = dir;
    tmux_ = std::make_unique<Tmux>(dir);
    // A prompt is recognised as any captured line ending in $ or #.
    ASSERT_TRUE(tmux_->waitFor([](const std::string& s) {
      for (const std::string& l : style::SplitLines(s)) {
        if (!l.empty() && (l.back() == '$' || l.back() == '#')) return true;
      }
      return false;
    })) << "no shell prompt: "
        << tmux_->capture();
    // The shell's own line editor would switch bracketed paste on and off around each
    // command and hide what a program left behind.
    shell("bind 'set enable-bracketed-paste off'");
  }

  /// Waits until name is the pane's foreground program, so that what is typed next
  /// reaches it and not a program that is still starting or ending.
  bool waitForCommand(const std::string& name) {
    // Polls the pane's foreground command with no pause between checks, until it matches or
    // kTmuxPatience runs out.
    for (auto until = std::chrono::steady_clock::now() + kTmuxPatience;
         std::chrono::steady_clock::now() < until;) {
      if (tmux_->display("#{pane_current_command}") == name) return true;
    }
    return false;
  }
  bool waitForShell() { return waitForCommand("bash"); }

  /// Runs a line in the pane's shell and waits until it has finished.
  void shell(const std::string& line) {
    ASSERT_TRUE(waitForShell()) << tmux_->display("#{pane_current_command}");
    // The shell is asked to print MARK$((id+1)), so the typed text never contains the awaited
    // marker. On the first call, id is 1001 and the wait is for MARK1002, which appears only once
    // the command has finished.
    int id = ++marks_ + 1000;
    tmux_->type(line + "; echo MARK$((" + std::to_string(id) + "+1))");
    tmux_->keys({"Enter"});
    ASSERT_TRUE(tmux_->waitForText("MARK" + std::to_string(id + 1))) << line;
  }

  void startDemo(const std::string& args, const std::string& env = "") {
    // The demo's log goes into the test folder, where the terminate ending reads the pid from it,
    // and the status text for an 80x24 pane signals that the demo has drawn.
    tmux_->type(env + " TW_DEMO_LOG=" + dir_ + "/demo.log " + TW_TUI_DEMO + " " + args);
    tmux_->keys({"Enter"});
    ASSERT_TRUE(tmux_->waitForText("size 80x24")) << tmux_->capture();
  }

  // Counts captured lines that begin with the box bar; the tests use that count as the number of
  // input rows.
  int inputRows() {
    int n = 0;
    for (const std::string& l : style::SplitLines(tmux_->capture())) n += l.rfind("│", 0) == 0;
    return n;
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Members are destroyed in reverse order, so tmux_ goes before tree_ removes the folder.
  tarnwick::testing::TempTree tree_;
  std::string dir_;
  std::unique_ptr<Tmux> tmux_;
  // Counter behind the unique markers that shell() waits for.
  int marks_ = 0;
};

TEST_F(TmuxTest, TypingSubmittingAndGrowingTheInput) {
  startDemo("");
  tmux_->type("hello");
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) {
    // The submitted text must start the capture, above the log line for the enter key.
    return s.rfind("hello\n", 0) == 0 && s.find("log: key enter") != std::string::npos;
  })) << tmux_->capture();
  EXPECT_EQ(inputRows(), 1);
  // Alt+enter and ctrl+j each add one input row instead of submitting.
  tmux_->keys({"M-Enter"});
  ASSERT_TRUE(tmux_->waitForText("log: key alt+enter"));
  EXPECT_EQ(inputRows(), 2);
  tmux_->keys({"C-j"});
  ASSERT_TRUE(tmux_->waitForText("log: key ctrl+j"));
  EXPECT_EQ(inputRows(), 3);
  tmux_->keys({"C-c"});
  // Waits for bash to be the foreground program again after ctrl+c.
  shell("true");
}

TEST_F(TmuxTest, ResizeShowsTheNewSizeAndFits) {
  startDemo("");
  tmux_->run({"resize-window", "-t", "t", "-x", "60", "-y", "20"});
  ASSERT_TRUE(tmux_->waitForText("size 60x20")) << tmux_->capture();
  std::vector<std::string> rows = style::SplitLines(tmux_->capture());
  for (const std::string& r : rows) EXPECT_LE(style::Width(r), 60) << r;
  ASSERT_GE(rows.size(), 18u);
  // In the 20-row pane the status text must be on row 17.
  EXPECT_NE(rows[17].find("size 60x20"), std::string::npos) << "the status row moved up";
  tmux_->keys({"C-c"});
}

TEST_F(TmuxTest, PasteAndMouseAreDecoded) {
  startDemo("--mouse");
  // The buffer is 13 bytes, 3+1+3+1+5, over 3 lines; -p pastes it as a bracketed paste.
  tmux_->run({"set-buffer", "-b", "three", "one\ntwo\nthree"});
  tmux_->run({"paste-buffer", "-p", "-b", "three", "-t", "t"});
  EXPECT_TRUE(tmux_->waitForText("log: paste 13 bytes 3 lines")) << tmux_->capture();
  // An SGR mouse press typed directly at 1-based column 10, row 5, which the demo must log as
  // 0-based 9,4.
  tmux_->type("\x1b[<0;10;5M");
  EXPECT_TRUE(tmux_->waitForText("log: mouse press left 9,4")) << tmux_->capture();
  tmux_->keys({"C-c"});
}

TEST_F(TmuxTest, SuspendReturnsToTheShellAndForegroundDrawsAgain) {
  shell("stty -g > before.txt");
  startDemo("");
  tmux_->keys({"C-z"});
  // After ctrl+z the shell reports the job as stopped; the terminal settings and main screen must
  // then be as they were before the demo started.
  ASSERT_TRUE(tmux_->waitForText("Stopped")) << tmux_->capture();
  shell("stty -g > after.txt");
  EXPECT_EQ(readFile(path("after.txt")), readFile(path("before.txt")));
  EXPECT_EQ(tmux_->display("#{alternate_on}"), "0");
  // One send-keys call clears the screen and resumes the job, which must draw again on the
  // alternate screen.
  tmux_->run({"send-keys", "-t", "t", "clear; fg", "Enter"});
  ASSERT_TRUE(tmux_->waitFor([&](const std::string& s) {
    return s.find("size 80x24") != std::string::npos && tmux_->display("#{alternate_on}") == "1";
  })) << tmux_->capture();
  tmux_->keys({"C-c"});
  shell("true");
}

TEST_F(TmuxTest, ExecRunsAttachedWithTheSavedSettingsAndReportsTheStatus) {
  shell("stty -g > before.txt");
  // The exec command records the terminal settings it runs under into OUT and exits with status 3,
  // which the demo must report.
  startDemo("", "TW_DEMO_EXEC='stty -g > \"$OUT\"; exit 3' OUT=" + path("exec.txt"));
  tmux_->keys({"C-e"});
  ASSERT_TRUE(tmux_->waitForText("log: exec: exit status 3")) << tmux_->capture();
  EXPECT_EQ(readFile(path("exec.txt")), readFile(path("before.txt")));
  EXPECT_NE(tmux_->capture().find("size 80x24"), std::string::npos) << "the frame is back";
  EXPECT_EQ(tmux_->display("#{alternate_on}"), "1");
  tmux_->keys({"C-c"});
}

TEST_F(TmuxTest, ClipboardReachesTmuxBuffers) {
  // With set-clipboard on, tmux stores clipboard sequences from the pane in its buffers.
  tmux_->run({"set-option", "-s", "set-clipboard", "on"});
  startDemo("");
  tmux_->type("copy me");
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->waitForText("1 lines"));
  tmux_->keys({"C-o"});
  bool copied = false;
  for (auto until = std::chrono::steady_clock::now() + kTmuxPatience;
       !copied && std::chrono::steady_clock::now() < until;) {
    // Polls the buffer until it holds the submitted text or patience runs out.
    copied = tmux_->run({"show-buffer"}) == "copy me";
  }
  EXPECT_TRUE(copied);
  tmux_->keys({"C-c"});
}

TEST_F(TmuxTest, InlineLinesGoIntoTheScrollbackInOrder) {
  startDemo("--inline");
  // Inline mode must not switch to the alternate screen.
  EXPECT_EQ(tmux_->display("#{alternate_on}"), "0");
  for (const char* line : {"first line", "second line"}) {
    tmux_->type(line);
    tmux_->keys({"Enter"});
  }
  ASSERT_TRUE(tmux_->waitForText("2 lines"));
  std::vector<std::string> all = style::SplitLines(tmux_->capture(true));
  // at returns all.size() for a missing line, so the assertion on first catches its absence and a
  // missing second line fails the order checks.
  auto at = [&](const std::string& want) {
    return std::find(all.begin(), all.end(), want) - all.begin();
  };
  auto first = at("first line"), second = at("second line");
  ASSERT_LT(first, static_cast<long>(all.size())) << tmux_->capture(true);
  EXPECT_LT(first, second);
  size_t status = 0;
  // The last line holding the status text marks where the frame is.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find("size 80x24") != std::string::npos) status = i;
  }
  EXPECT_LT(second, static_cast<long>(status)) << "the frame is below the printed lines";
  tmux_->keys({"C-c"});
}

TEST_F(TmuxTest, EveryEndingRestoresTheTerminal) {
  struct Ending {
    const char* name;
    std::function<void(Tmux&, const std::string& dir)> end;
  };
  // Four ways the demo can end: three keys it handles and a SIGTERM sent to the pid it logs.
  const Ending endings[] = {
      {"ctrl+c", [](Tmux& t, const std::string&) { t.keys({"C-c"}); }},
      {"exception", [](Tmux& t, const std::string&) { t.keys({"C-t"}); }},
      {"abort", [](Tmux& t, const std::string&) { t.keys({"C-g"}); }},
      {"terminate",
       [](Tmux&, const std::string& dir) {
         std::string log = readFile(dir + "/demo.log");
         // The log must start with "pid ", and stoi reads the digits after it.
         ASSERT_EQ(log.rfind("pid ", 0), 0u);
         ::kill(std::stoi(log.substr(4)), SIGTERM);
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    std::string dir = tree_.mkdir(e.name);
    // The previous server is destroyed before a fresh one opens in this ending's own folder.
    tmux_.reset();
    open(dir);
    shell("stty -g > before.txt");
    startDemo("--mouse");
    ASSERT_EQ(tmux_->display("#{alternate_on} #{mouse_any_flag}"), "1 1");
    e.end(*tmux_, dir);
    shell("stty -g > after.txt");
    EXPECT_EQ(readFile(path("after.txt")), readFile(path("before.txt")));
    // After each ending, settings must match and alternate screen and mouse must be off, with the
    // cursor shown.
    EXPECT_EQ(tmux_->display("#{alternate_on} #{mouse_any_flag} #{cursor_flag}"), "0 0 1");
    shell("clear");
    // cat -v shows escape bytes as visible text, so pasting into it reveals whether bracketed
    // paste was left on: the pasted text would then arrive wrapped in markers containing 200~.
    tmux_->type("cat -v");
    tmux_->keys({"Enter"});
    ASSERT_TRUE(waitForCommand("cat"));
    tmux_->run({"set-buffer", "-b", "probe", "xyz"});
    tmux_->run({"paste-buffer", "-p", "-b", "probe", "-t", "t"});
    // Enter ends the line and ctrl+d ends cat's input.
    tmux_->keys({"Enter", "C-d"});
    // Waiting for the shell ensures cat has finished before the screen is captured.
    shell("true");
    std::string screen = tmux_->capture();
    EXPECT_NE(screen.find("xyz"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("200~"), std::string::npos) << "no bracketed-paste markers:\n" << screen;
  }
}

// A pane's program that outlives the hang-up (this one ignores it) must not outlive the
// test: once the server is gone, whatever its panes' sessions still run is killed.
TEST(TmuxServer, KillsWhatItsPanesLeaveRunning) {
  ::tarnwick::testing::TempTree tree;
  int pane = 0;
  {
    // The pane's shell ignores the hang-up signal and loops forever, so only an explicit kill can
    // end it.
    Tmux t(tree.root(), 80, 24, {"/bin/sh", "-c", "trap '' HUP; while :; do sleep 1; done"},
           {"PATH=/usr/bin:/bin"});
    pane = t.panePid();
    ASSERT_GT(pane, 0);
    // The loop's sleep runs only once the trap is set.
    ASSERT_TRUE(::tarnwick::testing::Eventually(
        [&] { return !::tarnwick::testing::LiveDescendants(pane).empty(); }));
  }
  // Once the Tmux leaves scope, the pane process must be gone and no live process may keep a
  // session id equal to the pane's pid.
  EXPECT_TRUE(::tarnwick::testing::ProcessGone(pane));
  for (const auto& [pid, st] : ::tarnwick::testing::LiveProcesses()) {
    EXPECT_NE(st.session, pane) << "process " << pid << " of the pane's session still runs";
  }
}

// A folder too deep for a unix socket's path (a long TMPDIR) still gets a working server:
// its socket goes to a short folder under /tmp, which goes with the server.
TEST(TmuxServer, AFolderTooDeepForASocketStillServesAndLeavesNothing) {
  ::tarnwick::testing::TempTree tree;
  // A 120-character folder name makes the path too long for a unix socket.
  const std::string deep = tree.mkdir(std::string(120, 'd'));
  std::string sock;
  {
    Tmux t(deep, 80, 24, {"/bin/sh", "-c", "exec sleep 600"}, {"PATH=/usr/bin:/bin"});
    sock = t.socket();
    EXPECT_TRUE(::tarnwick::testing::SocketPlace::Fits(sock)) << sock;
    EXPECT_TRUE(sock.starts_with("/tmp/tw-sock-")) << sock;
    // The pane's current path must still be the deep folder, so the server works despite the
    // socket living elsewhere.
    EXPECT_EQ(t.display("#{pane_current_path}"), deep) << "the server answers, its pane in the deep folder";
  }
  ASSERT_FALSE(sock.empty());
  // The socket's parent folder must be removed along with the server.
  const std::string shortDir = std::filesystem::path(sock).parent_path().string();
  EXPECT_FALSE(::tarnwick::testing::TempTree::exists(shortDir)) << shortDir << " is left behind";
}

}  // namespace
}  // namespace tarnwick::tui
