// Tells when every member of a process tree has ended, without looking at command lines.
//
// The tree's first process opens a FIFO for writing (`exec 9>"$FIFO"` in a shell), and every
// process it starts inherits the descriptor. The reading end here sees end of file only once
// the last member has ended, so a member cannot be missed the way a look at /proc can miss
// a process between fork and exec, or one that renamed itself. Members may write bytes to
// the FIFO to say they stand (Await counts them). Header-only so any test binary can use it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/proc_watch.h"

namespace tarnwick::testing {

/// A shell script (sh or bash) that starts n loops, each in a session of its own, out of
/// reach of its process group: each says it stands by writing "L" to descriptor 9 (the
/// watch's FIFO, open there already) and then starts and kills a long sleep over and over,
/// so that an ending finds forks in progress. A sleep it misses outlives it by far.
inline std::string ForkingLoops(int n) {
  return "i=0; while [ $i -lt " + std::to_string(n) +
         " ]; do setsid sh -c 'printf L >&9; while :; do sleep 1000 & kill $!; done' "
         ">/dev/null 2>&1 & i=$((i+1)); done";
}

class TreeWatch {
 public:
  /// Makes the FIFO in a new folder below parent (which a sandboxed tree must see).
  explicit TreeWatch(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/tw-tree-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    path_ = dir_ + "/members";
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    // Non-blocking, so opening does not wait for a writer and reading never blocks.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  ~TreeWatch() {
    KillHolders();
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  /// Waits until the members have written n bytes in all (counted since the last call),
  /// up to bound; true when they did.
  bool Await(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (received_ < n) {
      const Read r = readSome(deadline);
      if (r == Read::kTimedOut) return false;
      if (r == Read::kEnd) {  // no writer yet (or none now): look again
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(2000);
      }
    }
    received_ -= n;
    return true;
  }

  /// Waits until no member is left (end of file on the FIFO), up to bound. Call it once a
  /// member has opened the FIFO: before any writer came, there is no end to see.
  bool AllEnded(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      switch (readSome(deadline)) {
        case Read::kEnd:
          return true;
        case Read::kTimedOut:
          return false;
        case Read::kData:  // a member said something: the end is still to come
          if (std::chrono::steady_clock::now() >= deadline) return false;
          break;
      }
    }
  }

  /// Live processes (zombies left out) that hold the FIFO open, from /proc/*/fd; this
  /// process left out.
  std::vector<int> Holders() const {
    std::vector<int> out;
    const int self = ::getpid();
    for (const auto& [pid, st] : LiveProcesses()) {
      if (pid != self && holds(pid)) out.push_back(pid);
    }
    return out;
  }

  /// Waits until every holder is killed or gone (a SIGKILL pending, or exiting), up to
  /// bound: then nothing of the tree can go on or start more, though some may not have
  /// been scheduled to die yet.
  bool AllKilled(std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
    return Eventually(
        [&] {
          for (int pid : Holders()) {
            if (!Killed(pid)) return false;
          }
          return true;
        },
        bound);
  }

  /// Whether pid has a SIGKILL pending or has begun to exit.
  static bool Killed(int pid) {
    const std::string status = ReadProcFile(pid, "status");
    for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
      const size_t at = status.find(field);
      if (at == std::string::npos) continue;
      const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
      if (mask & (1ULL << (SIGKILL - 1))) return true;
    }
    // The flags, field 9 of stat: PF_EXITING (0x4) once the exit has begun.
    const std::string stat = ReadProcFile(pid, "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return true;  // gone
    std::istringstream fields(stat.substr(close + 1));
    std::string skip;
    unsigned long flags = 0;
    for (int i = 3; i < 9; ++i) fields >> skip;
    fields >> flags;
    return (flags & 0x4) != 0;
  }

  /// "pid (state, parent, session) command line" of every holder, for failure messages.
  std::string Describe() const {
    std::string text;
    for (int pid : Holders()) {
      ProcStat st = ReadProcStat(pid);
      std::string cmd = ReadProcFile(pid, "cmdline");
      for (char& c : cmd) c = c == '\0' ? ' ' : c;
      char head[96];
      std::snprintf(head, sizeof head, "\n  %d (%c, parent %d, session %d%s) ", pid, st.state,
                    st.ppid, st.session, Killed(pid) ? ", killed" : "");
      text += head + cmd;
    }
    return text.empty() ? " none" : text;
  }

  /// Kills every holder until none is left, stopping each first so that none forks more
  /// while the others are looked up: the clean-up after a failed check.
  void KillHolders() {
    for (int round = 0; round < 200; ++round) {
      std::vector<int> holders = Holders();
      if (holders.empty()) return;
      for (int pid : holders) ::kill(pid, SIGSTOP);
      for (int pid : Holders()) ::kill(pid, SIGKILL);
      ::usleep(10000);
    }
  }

 private:
  bool holds(int pid) const {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev_ &&
          st.st_ino == ino_) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    return found;
  }

  enum class Read { kData, kEnd, kTimedOut };

  /// Reads what is there, waiting for it up to deadline. kEnd: no writer holds the FIFO.
  Read readSome(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        received_ += static_cast<size_t>(n);
        return Read::kData;
      }
      if (n == 0) return Read::kEnd;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::kTimedOut;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  size_t received_ = 0;
};

}  // namespace tarnwick::testing
