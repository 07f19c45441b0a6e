// A tmux server of its own for a test: a socket in the test's folder, one session "t"
// with a bash without start-up files (or a given command with a given environment), keys
// sent with send-keys, pastes with paste-buffer, and the pane read with capture-pane,
// polled for the expected text up to a generous bound. Only this server, and what still
// runs in its panes once it is gone, is ever killed.
//
// When the test's folder lies too deep for a socket's path (a long TMPDIR), the socket
// goes into a short folder of its own under /tmp, removed with the server (SocketPlace).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "proc/proc.h"
#include "support/proc_watch.h"
#include "support/socket_place.h"

namespace tarnwick::testsupport {

inline constexpr auto kTmuxPatience = std::chrono::seconds(60);

class Tmux {
 public:
  /// Starts the server with its socket in dir and a bash without start-up files in a
  /// width×height pane whose working directory is dir.
  explicit Tmux(const std::string& dir, int width = 80, int height = 24)
      : dir_(dir), place_(std::make_unique<::tarnwick::testing::SocketPlace>(dir, freshSocketName())),
        sock_(place_->path()) {
    if (sock_.empty()) {
      ADD_FAILURE() << "tmux cannot start: " << place_->whyNone();
      return;
    }
    run({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
         std::to_string(height), "-c", dir, "bash --norc"});
    serverPid_ = std::atoi(display("#{pid}").c_str());
  }
  /// The same server whose pane runs argv instead, with exactly the environment env
  /// ("KEY=value" entries, such as BinaryRunner::Environment()). The pane stays after the
  /// command ends, so that its exit status can be read (exitStatus).
  Tmux(const std::string& dir, int width, int height, const std::vector<std::string>& argv,
       const std::vector<std::string>& env)
      : Tmux(dir, width, height) {
    run({"set-option", "-g", "remain-on-exit", "on"});
    std::string cmd = "exec env -i";
    for (const std::string& e : env) cmd += " " + quote(e);
    for (const std::string& a : argv) cmd += " " + quote(a);
    run({"respawn-pane", "-k", "-t", "t", cmd});
  }
  ~Tmux() {
    if (sock_.empty()) return;
    std::vector<int> panes;
    std::string list = run({"list-panes", "-a", "-F", "#{pane_pid}"});
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find('\n', start);
      if (end == std::string::npos) end = list.size();
      if (int pid = std::atoi(list.substr(start, end - start).c_str()); pid > 0)
        panes.push_back(pid);
      start = end + 1;
    }
    run({"kill-server"});
    endSessions(panes);
    // The server itself, so that none outlives the test, and then its socket.
    if (serverPid_ > 0 &&
        !::tarnwick::testing::Eventually([&] { return ::tarnwick::testing::ProcessGone(serverPid_); },
                                         std::chrono::seconds(10))) {
      ::kill(serverPid_, SIGKILL);
    }
  }

  /// The socket's path.
  const std::string& socket() const { return sock_; }

  /// Ends what still runs in the panes' sessions (each pane's process leads one) once the
  /// server is gone. A program ends on the hang-up by itself, but not every one does: one
  /// built with LeakSanitizer was seen caught in its exit-time check after the hang-up
  /// (its tracer waiting for a stop that never came), spinning until killed, on one of
  /// the processors the rest of the suite needed.
  static void endSessions(const std::vector<int>& panes) {
    if (panes.empty()) return;
    auto left = [&] {
      std::vector<int> pids;
      for (const auto& [pid, st] : ::tarnwick::testing::LiveProcesses()) {
        if (std::find(panes.begin(), panes.end(), st.session) != panes.end()) pids.push_back(pid);
      }
      return pids;
    };
    if (::tarnwick::testing::Eventually([&] { return left().empty(); }, std::chrono::seconds(10)))
      return;
    // Again until none is left: a process may start another just before it is killed.
    (void)::tarnwick::testing::Eventually([&] {
      std::vector<int> pids = left();
      for (int pid : pids) ::kill(pid, SIGKILL);
      return pids.empty();
    });
  }

  /// A socket name no earlier server of this process used: a server just told to end may
  /// still hold its socket while the next one starts in the same folder.
  static std::string freshSocketName() {
    static std::atomic<int> next{0};
    return "tmux-" + std::to_string(next.fetch_add(1)) + ".sock";
  }

  /// Text quoted for the shell tmux runs commands with.
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  /// Runs a tmux command on this server; its standard output.
  std::string run(std::vector<std::string> args) {
    if (sock_.empty()) return "";
    proc::Cmd c;
    c.Path = "tmux";
    c.Args = {"-S", sock_};
    c.Args.insert(c.Args.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const std::string& e : base::env::Environ()) {
      if (e.rfind("TMUX=", 0) != 0 && e.rfind("TMUX_PANE=", 0) != 0 && e.rfind("TERM=", 0) != 0) {
        env.push_back(e);
      }
    }
    env.push_back("TERM=xterm-256color");
    c.Env = env;
    std::string out;
    if (!proc::Start(c)) return out;
    (void)c.Process->CopyOutput(base::Context::Background(),
                                [&](proc::Stream s, std::string_view d) {
                                  if (s == proc::Stream::kStdout) out += d;
                                });
    (void)c.Process->Wait(base::Context::Background());
    return out;
  }
  void keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "t"});
    run(keys);
  }
  void type(const std::string& text) { run({"send-keys", "-t", "t", "-l", text}); }
  /// Pastes text as a bracketed paste when the program asked for one (paste-buffer -p).
  void paste(const std::string& text) {
    run({"set-buffer", "-b", "p", text});
    run({"paste-buffer", "-p", "-d", "-b", "p", "-t", "t"});
  }
  /// The pane's process id.
  int panePid() { return std::atoi(display("#{pane_pid}").c_str()); }
  std::string capture(bool history = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (history) args.insert(args.end(), {"-S", "-"});
    return run(args);
  }
  std::string display(const std::string& format) {
    std::string s = run({"display-message", "-p", "-t", "t", format});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  /// Whether the program pid has the pane's keys to itself: it runs in the foreground of
  /// the pane's terminal and has switched off the terminal's line editing and echo. Until
  /// then a key typed goes to the shell, or comes back as the terminal's own echo, which
  /// a test would take for what the program drew.
  bool programTakesKeys(int pid) {
    const ::tarnwick::testing::ProcStat st = ::tarnwick::testing::ReadProcStat(pid);
    if (!st.exists || st.state == 'Z' || st.tpgid <= 0 || st.tpgid != st.pgrp) return false;
    if (tty_.empty()) tty_ = display("#{pane_tty}");  // the pane keeps its terminal
    struct stat dev {};
    if (tty_.empty() || ::stat(tty_.c_str(), &dev) != 0 || static_cast<int>(dev.st_rdev) != st.tty) return false;
    const int fd = ::open(tty_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct termios mode {};
    const bool read = ::tcgetattr(fd, &mode) == 0;
    ::close(fd);
    return read && (mode.c_lflag & (ICANON | ECHO)) == 0;
  }

  /// Polls the pane until pred holds for what it shows.
  bool waitFor(const std::function<bool(const std::string&)>& pred, bool history = false) {
    for (auto until = std::chrono::steady_clock::now() + kTmuxPatience;
         std::chrono::steady_clock::now() < until;) {
      if (pred(capture(history))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool waitForText(const std::string& text) {
    return waitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  std::string dir_;
  std::unique_ptr<::tarnwick::testing::SocketPlace> place_;  // goes after the destructor ended the server
  std::string sock_;  // "" when no place could hold it: every command is then skipped
  int serverPid_ = 0;
  std::string tty_;  // the pane's terminal, once asked for
};

}  // namespace tarnwick::testsupport
