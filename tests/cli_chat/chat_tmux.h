// The built program's chat in a real terminal: the standalone scripted model server in a
// child process, a temporary home whose config.toml points at it, and a tmux pane
// (100×30 by default) running an interactive bash from which the program is started, so
// that job control (Ctrl+Z, fg) works as for a user. The wrapper records `stty -g`
// before and after the program, its pid and its exit status in files beside the project.
//
// Needs TW_BINARY and TW_SCRIPTED_SERVER_TOOL (the test target defines both).
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/log_file.h"
#include "base/json.h"
#include "proc/proc.h"
#include "provider/message.h"
#include "style/style.h"
#include "support/binary_runner.h"
#include "support/build_paths.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "support/tmux.h"

namespace tarnwick::testsupport {

/// The standalone scripted server: answers the chat-completions POSTs with the given
/// turns in order, logs every request as one JSON line. Stopped with SIGTERM at the end.
class StandaloneChatServer {
 public:
  explicit StandaloneChatServer(const std::vector<ScriptedResponse>& answers,
                                const std::vector<ScriptedGet>& gets = {}) {
    ServerScript script;
    script.responses = answers;
    script.gets = gets;
    tree_.write("script.json", EncodeScript(script));
    cmd_.Path = TW_SCRIPTED_SERVER_TOOL;
    cmd_.Args = {"--script", tree_.path("script.json"), "--port-file", tree_.path("port"),
                 "--log", tree_.path("log.jsonl"), "--lifetime", "600"};
    cmd_.Stdout = proc::Stdio::kNull;
    EXPECT_TRUE(proc::Start(cmd_));
    EXPECT_TRUE(::tarnwick::testing::Eventually(
        [&] { return ::tarnwick::testing::TempTree::exists(tree_.path("port")); }));
    port_ = std::atoi(::tarnwick::testing::TempTree::read(tree_.path("port")).c_str());
  }
  ~StandaloneChatServer() {
    if (cmd_.Process) {
      ::kill(static_cast<pid_t>(cmd_.Process->Pid()), SIGTERM);
      (void)cmd_.Process->Wait(base::Context::Background());
    }
  }
  StandaloneChatServer(const StandaloneChatServer&) = delete;
  StandaloneChatServer& operator=(const StandaloneChatServer&) = delete;

  /// The base URL a provider entry takes ("…/v1").
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  /// The bodies of the POSTs received so far, in order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    const std::string log = ::tarnwick::testing::TempTree::read(tree_.path("log.jsonl"));
    for (const std::string& line : style::SplitLines(log)) {
      auto doc = base::ParseJson(line);
      if (doc && (*doc)["method"] == "POST") out.push_back((*doc)["body"].get<std::string>());
    }
    return out;
  }
  /// Waits until at least n POSTs arrived; their bodies.
  std::vector<std::string> WaitForBodies(size_t n) const {
    std::vector<std::string> got;
    ::tarnwick::testing::Eventually(
        [&] {
          got = Bodies();
          return got.size() >= n;
        },
        std::chrono::seconds(60));
    return got;
  }

 private:
  ::tarnwick::testing::TempTree tree_;
  proc::Cmd cmd_;
  int port_ = 0;
};

/// The user's config.toml: provider "local" (kind openai, model "m", key from TEST_KEY)
/// as the default model, the code graph off, extra TOML before the provider table.
inline std::string chatUserConfig(const std::string& baseURL, const std::string& extra = "") {
  return "default_model = \"local\"\n" + extra +
         "\n[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" + baseURL +
         "\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n[codegraph]\nenabled = false\n";
}

/// A plain text answer with a small usage record.
inline ScriptedResponse textAnswer(const std::string& text, int64_t promptTokens = 100) {
  return ChatTurn().Text(text).Usage(promptTokens, 5, 0).Response();
}

/// The banner's last line: the chat is drawn and takes input.
inline constexpr const char* kChatTip = "Context is kept across turns. Type 'exit' or Ctrl-D to quit.";

/// One run of the built program in a tmux pane with the runner's environment (plus
/// TERM=xterm-256color and a short prompt).
class ChatPane {
 public:
  /// The end of the live status row a running turn shows ("thinking… (3s · Esc cancels)").
  static constexpr const char* kRunningMark = "Esc cancels)";
  struct Options {
    int width = 100;
    int height = 30;
    std::vector<std::string> dropEnv;  // variables left out of the runner's environment
    std::vector<std::string> addEnv;   // "KEY=value" entries added
  };

  ChatPane(BinaryRunner& r, const std::vector<std::string>& args) : ChatPane(r, args, Options{}) {}
  ChatPane(BinaryRunner& r, const std::vector<std::string>& args, const Options& o) : r_(r) {
    for (const char* f : {"status", "pid", "stty.before", "stty.after"}) {
      std::filesystem::remove(file(f));
    }
    std::string bin = Tmux::quote(TW_BINARY);
    for (const std::string& a : args) bin += " " + Tmux::quote(a);
    // The program is the shell's foreground job; its pid is the wrapper's, which execs.
    // A stopped job (status 148) is finished later by foreground().
    r.Tree().write("run.sh", "tw_finish() {\n  stty -g > " + q("stty.after") + "\n  echo $1 > " +
                                 q("status.tmp") + "\n  mv " + q("status.tmp") + " " + q("status") +
                                 "\n}\nstty -g > " + q("stty.before") + "\nbash -c 'echo $$ > " +
                                 q("pid") + "; exec \"$@\"' _ " + bin +
                                 "\ns=$?\n[ $s -eq 148 ] || tw_finish $s\n");
    std::vector<std::string> env;
    for (const std::string& e : r.Environment()) {
      bool skip = e.starts_with("TERM=");
      for (const std::string& d : o.dropEnv) skip = skip || e.starts_with(d + "=");
      if (!skip) env.push_back(e);
    }
    env.insert(env.end(), o.addEnv.begin(), o.addEnv.end());
    env.push_back("TERM=xterm-256color");
    env.push_back("PS1=$ ");
    tmux_ = std::make_unique<Tmux>(r.Project(), o.width, o.height,
                                   std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"}, env);
    EXPECT_TRUE(tmux_->waitForText("$")) << tmux_->capture();
    tmux_->type("bind 'set enable-bracketed-paste off'; clear; . " + q("run.sh"));
    tmux_->keys({"Enter"});
    // Keys typed before the program has the terminal would reach the shell or come back
    // as the terminal's echo, and a test could take that echo for the program's drawing:
    // the pane is handed over only once the program has the keys, or has ended.
    if (!waitForKeysOrEnd()) {
      ADD_FAILURE() << "the program never took the pane's keys (no pid, or the terminal still "
                       "echoes and edits lines for the shell); the pane's foreground command is "
                    << tmux_->display("#{pane_current_command}") << "; " << startReport() << "; its screen:\n"
                    << tmux_->capture(true);
      throw std::runtime_error("the program did not start in its pane");
    }
  }

  Tmux& t() { return *tmux_; }
  std::string file(const std::string& name) const { return r_.Tree().path(name); }

  /// Waits until the pane (with its history when asked) shows text; trailing blanks of
  /// text are dropped, as tmux drops them from a row.
  bool see(std::string text, bool history = false) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const bool ok = tmux_->waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; },
                                   history);
    EXPECT_TRUE(ok) << "waiting for: " << text << "\n" << tmux_->capture(true);
    return ok;
  }
  /// Waits until the pane no longer shows text.
  bool gone(const std::string& text) {
    const bool ok = tmux_->waitFor([&](const std::string& s) { return s.find(text) == std::string::npos; });
    EXPECT_TRUE(ok) << "still shown: " << text << "\n" << tmux_->capture();
    return ok;
  }
  /// The visible pane with its escape sequences.
  std::string captureEscapes() { return tmux_->run({"capture-pane", "-p", "-e", "-t", "t"}); }
  /// Types text, then presses Enter, once the chat is idle: a line entered while a turn
  /// still winds down would be queued as feedback rather than submitted.
  void line(const std::string& text) {
    idle();
    queue(text);
  }
  /// Waits until no turn runs (its live status row is gone): a key pressed while a turn
  /// winds down acts on the turn (Ctrl+C cancels it) rather than on the idle chat.
  bool idle() {
    return tmux_->waitFor([](const std::string& s) { return s.find(kRunningMark) == std::string::npos; });
  }
  /// Types text and presses Enter at once, a turn running or not.
  void queue(const std::string& text) {
    if (!text.empty()) tmux_->type(text);
    tmux_->keys({"Enter"});
  }
  void key(const std::string& k) { tmux_->keys({k}); }
  /// After Ctrl+Z stopped the program: `fg` at the shell's prompt, its status recorded
  /// when it ends. Returns once the program has the keys again.
  void foreground() {
    line("fg; tw_finish $?");
    EXPECT_TRUE(waitForKeysOrEnd()) << "the program did not take the keys back\n"
        << tmux_->capture();
  }
  /// Whether the program runs in the foreground and reads the keys itself (see
  /// Tmux::programTakesKeys).
  bool takesKeys() {
    const int id = recordedPid();
    return id > 0 && tmux_->programTakesKeys(id);
  }
  /// The program's state and scheduling so far, to tell a hung start from a starved one.
  std::string startReport() const {
    const int id = recordedPid();
    if (id <= 0) return "no pid recorded";
    const ::tarnwick::testing::ProcStat st = ::tarnwick::testing::ReadProcStat(id);
    if (!st.exists) return fmt::format("pid {} is gone", id);
    // schedstat: nanoseconds on a processor, nanoseconds runnable but waiting for one.
    std::istringstream sched(::tarnwick::testing::ReadProcFile(id, "schedstat"));
    double ran = 0, waited = 0;
    sched >> ran >> waited;
    return fmt::format("pid {} state {}, {:.2f} s on a processor, {:.2f} s waiting for one", id, st.state,
                       ran / 1e9, waited / 1e9);
  }
  /// Whether the program has ended (the wrapper recorded its status).
  bool ended() const { return ::tarnwick::testing::TempTree::exists(file("status")); }
  /// Waits until the program has the keys or has ended; false when neither came.
  bool waitForKeysOrEnd() {
    return ::tarnwick::testing::Eventually([&] { return ended() || takesKeys(); }, kTmuxPatience);
  }
  /// A tmux format of the pane ("#{alternate_on}" …).
  std::string flag(const std::string& format) { return tmux_->display(format); }
  /// Waits until the format reads value.
  bool flagIs(const std::string& format, const std::string& value) {
    const bool ok = ::tarnwick::testing::Eventually([&] { return flag(format) == value; },
                                                    std::chrono::seconds(60));
    EXPECT_TRUE(ok) << format << " is " << flag(format) << ", want " << value;
    return ok;
  }

  /// The program's pid, once the wrapper has written it; 0 when it never did.
  int pid() {
    int id = 0;
    (void)::tarnwick::testing::Eventually([&] { return (id = recordedPid()) > 0; }, std::chrono::seconds(60));
    return id;
  }
  /// The pid the wrapper recorded; 0 before it did.
  int recordedPid() const { return std::atoi(::tarnwick::testing::TempTree::read(file("pid")).c_str()); }
  /// The program's exit status, once it ended; -1 when it did not within the bound.
  int status() {
    const std::string f = file("status");
    if (!::tarnwick::testing::Eventually([&] { return ::tarnwick::testing::TempTree::exists(f); },
                                         std::chrono::seconds(60))) {
      return -1;
    }
    return std::atoi(::tarnwick::testing::TempTree::read(f).c_str());
  }
  /// `stty -g` after the program equals its value before.
  bool sameTerminalMode() const {
    const std::string before = ::tarnwick::testing::TempTree::read(file("stty.before"));
    return !before.empty() && before == ::tarnwick::testing::TempTree::read(file("stty.after"));
  }
  /// After the program ended: the terminal back in the shell's modes (alternate screen,
  /// mouse reporting and the hidden cursor off, the same stty settings).
  void expectTerminalRestored() {
    EXPECT_TRUE(sameTerminalMode()) << ::tarnwick::testing::TempTree::read(file("stty.before")) << " vs "
                                    << ::tarnwick::testing::TempTree::read(file("stty.after"));
    EXPECT_EQ(flag("#{alternate_on}"), "0");
    EXPECT_EQ(flag("#{mouse_any_flag}"), "0");
    EXPECT_EQ(flag("#{cursor_flag}"), "1");
  }

 private:
  std::string q(const std::string& name) const { return Tmux::quote(file(name)); }

  BinaryRunner& r_;
  std::unique_ptr<Tmux> tmux_;
};

/// The fixture of the chat's tmux tests: a runner whose environment has TEST_KEY, the
/// scripted server the user's config.toml points at, and one pane at a time.
class ChatTmuxTest : public ::testing::Test {
 protected:
  ChatTmuxTest() { runner_.SetEnv("TEST_KEY", "k"); }

  /// A new scripted server with these answers, replacing the one before.
  StandaloneChatServer& startServer(const std::vector<ScriptedResponse>& answers) {
    server_ = std::make_unique<StandaloneChatServer>(answers);
    return *server_;
  }
  /// A new server and the user's config.toml with the one provider at it (chatUserConfig).
  void serve(const std::vector<ScriptedResponse>& answers, const std::string& extra = "") {
    startServer(answers);
    writeUserConfig(chatUserConfig(server_->BaseURL(), extra));
  }
  void writeUserConfig(const std::string& toml) { runner_.Tree().write("home/.config/tarnwick/config.toml", toml); }
  std::string userConfigPath() const { return runner_.ConfigDir() + "/config.toml"; }
  std::string userConfig() const { return ::tarnwick::testing::TempTree::read(userConfigPath()); }

  /// The program started in a new pane. The old pane's tmux server ends first: one pane
  /// per runner at a time.
  ChatPane& open(const std::vector<std::string>& args, const ChatPane::Options& o = {}) {
    pane_.reset();
    pane_ = std::make_unique<ChatPane>(runner_, args, o);
    return *pane_;
  }
  /// The visible pane without escape sequences.
  std::string screen() { return pane_->t().capture(); }

  std::string sessionsDir() const { return runner_.ConfigDir() + "/sessions"; }
  /// The paths of the saved conversation logs, sorted.
  std::vector<std::string> sessionLogs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sessionsDir(), ec)) {
      if (e.path().extension() == ".jsonl") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  /// A saved conversation of one turn, sessions/<name>.jsonl; its path.
  std::string saveTurn(const std::string& name, const std::string& question, const std::string& reply) const {
    std::vector<provider::Message> msgs(2);
    msgs[0].Role = "user";
    msgs[0].Content = question;
    msgs[1].Role = "assistant";
    msgs[1].Content = reply;
    const std::string path = sessionsDir() + "/" + name + ".jsonl";
    EXPECT_TRUE(agent::SaveMessages(msgs, path)) << path;
    return path;
  }

  BinaryRunner runner_{TW_BINARY};
  std::unique_ptr<StandaloneChatServer> server_;
  std::unique_ptr<ChatPane> pane_;
};

}  // namespace tarnwick::testsupport
