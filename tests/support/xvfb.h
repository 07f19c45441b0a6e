// An X server of a test's own (Xvfb). It takes a display that has neither a lock nor a
// socket, and is ready once the display's lock names it and its socket exists: a socket
// left by a server that died, or another test's server on the same display, would
// otherwise look ready before ours listens. It ends with SIGTERM, on which Xvfb removes
// its lock and socket; whatever of its own it still finds then (it was killed) goes too,
// so /tmp/.X11-unix keeps nothing of a run.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "proc/proc.h"
#include "support/proc_watch.h"

namespace tarnwick::testsupport {

class XServer {
 public:
  /// Tries displays from `first` on; display() is "" when no server could be started.
  explicit XServer(int first) {
    for (int n = first; n < first + 200 && number_ < 0; ++n) {
      if (std::filesystem::exists(lock(n)) || std::filesystem::exists(socket(n))) continue;
      proc::Cmd cmd;
      cmd.Path = "Xvfb";
      cmd.Args = {":" + std::to_string(n), "-nolisten", "tcp"};
      cmd.Stdout = proc::Stdio::kNull;
      cmd.Stderr = proc::Stdio::kNull;
      if (!proc::Start(cmd)) return;
      const long pid = static_cast<long>(cmd.Process->Pid());
      // Ours once the lock names it; a server that finds the display taken ends at once.
      ::tarnwick::testing::Eventually(
          [&] {
            return (lockHolder(n) == pid && std::filesystem::exists(socket(n))) ||
                   ::tarnwick::testing::ProcessGone(static_cast<int>(pid));
          },
          std::chrono::seconds(30));
      if (lockHolder(n) == pid && std::filesystem::exists(socket(n))) {
        cmd_ = std::move(cmd);
        number_ = n;
      } else {
        stop(cmd, n);
      }
    }
  }
  ~XServer() {
    if (number_ >= 0) stop(cmd_, number_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  std::string display() const { return number_ < 0 ? "" : ":" + std::to_string(number_); }
  /// The server's process id, or 0 when none was started.
  int pid() const { return number_ < 0 ? 0 : static_cast<int>(cmd_.Process->Pid()); }

 private:
  // Ends the server started for display n with SIGTERM, on which Xvfb removes its lock and
  // socket; what it still left of its own (it was killed) is removed here.
  static void stop(proc::Cmd& cmd, int n) {
    const long pid = static_cast<long>(cmd.Process->Pid());
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    (void)cmd.Process->Wait(base::Context::Background());
    if (lockHolder(n) == pid) {
      std::error_code ec;
      std::filesystem::remove(socket(n), ec);
      std::filesystem::remove(lock(n), ec);
    }
  }
  static std::string lock(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  static std::string socket(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
  // The pid a display's lock names, or -1.
  static long lockHolder(int n) {
    std::ifstream in(lock(n));
    long pid = -1;
    return in >> pid ? pid : -1;
  }

  proc::Cmd cmd_;
  int number_ = -1;
};

}  // namespace tarnwick::testsupport
