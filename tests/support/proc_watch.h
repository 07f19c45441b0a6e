// Test helpers that look at processes through /proc: who descends from whom, and whether
// a process is gone. Header-only so any test binary can use it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

struct ProcStat {
  bool exists = false;
  char state = 0;
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  int tty = 0;    // device number of the controlling terminal, 0 for none
  int tpgid = 0;  // foreground process group of that terminal, -1 for none
};

/// A file of /proc/<pid>, "" when it cannot be read. Plain read(2): a process can vanish
/// between open and read (ESRCH), which the stream library reports by throwing.
inline std::string ReadProcFile(int pid, const char* name) {
  std::string text;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  return text;
}

inline ProcStat ReadProcStat(int pid) {
  const std::string text = ReadProcFile(pid, "stat");
  ProcStat st;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream fields(text.substr(close + 1));
  fields >> st.state >> st.ppid >> st.pgrp >> st.session >> st.tty >> st.tpgid;
  st.exists = static_cast<bool>(fields);
  return st;
}

/// Gone means no /proc entry, or a zombie nobody has reaped yet (it runs no more).
inline bool ProcessGone(int pid) {
  ProcStat st = ReadProcStat(pid);
  return !st.exists || st.state == 'Z' || st.state == 'X';
}

/// Every live process (zombies left out) with its stat, read from /proc.
inline std::vector<std::pair<int, ProcStat>> LiveProcesses() {
  std::vector<std::pair<int, ProcStat>> out;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      ProcStat st = ReadProcStat(static_cast<int>(pid));
      if (st.exists && st.state != 'Z') out.emplace_back(static_cast<int>(pid), st);
    }
    closedir(dir);
  }
  return out;
}

/// Every live descendant of root, found through the parent links in /proc.
inline std::vector<int> LiveDescendants(int root) {
  std::vector<std::pair<int, ProcStat>> live = LiveProcesses();
  std::vector<int> out;
  std::vector<int> queue{root};
  while (!queue.empty()) {
    int parent = queue.back();
    queue.pop_back();
    for (const auto& [pid, st] : live) {
      if (st.ppid == parent) {
        out.push_back(pid);
        queue.push_back(pid);
      }
    }
  }
  return out;
}

/// How many threads this process runs now.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

/// Polls cond until it holds or the bound passes; true when it held.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick::testing
