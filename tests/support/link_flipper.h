// A hostile neighbour for write tests: a thread that keeps changing where a name inside a
// workspace leads while the code under test writes through it, as a background job of the
// model's could. Writes that resolve a name twice (check, then write) can be carried out
// of the workspace by it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class LinkFlipper {
 public:
  /// Retarget: the link at name is replaced (atomically, by rename) by a link to a, then
  /// to b, and so on. Exchange: name (a folder) and the link a trade places
  /// (RENAME_EXCHANGE), so name is a folder one moment and a link the next.
  enum class Mode { kRetarget, kExchange };

  LinkFlipper(Mode mode, std::string name, std::string a, std::string b = "")
      : mode_(mode), name_(std::move(name)), a_(std::move(a)), b_(std::move(b)) {
    if (mode_ == Mode::kRetarget) {
      EXPECT_EQ(::symlink(a_.c_str(), name_.c_str()), 0) << name_;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    // The writes under test start once the thread runs, however late a loaded machine
    // schedules it, so that they meet the name changing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (flips_.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_GT(flips_.load(), 0) << "the flipping thread never ran";
  }
  ~LinkFlipper() { stop(); }
  LinkFlipper(const LinkFlipper&) = delete;
  LinkFlipper& operator=(const LinkFlipper&) = delete;

  /// Stops the thread; returns how many changes it made.
  long stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return flips_.load();
  }

 private:
  void run(std::stop_token stop) {
    std::string tmp = name_ + ".flip";
    for (long i = 0; !stop.stop_requested(); ++i) {
      bool ok;
      if (mode_ == Mode::kRetarget) {
        ::unlink(tmp.c_str());
        ok = ::symlink((i % 2 ? a_ : b_).c_str(), tmp.c_str()) == 0 &&
             ::rename(tmp.c_str(), name_.c_str()) == 0;
      } else {
        ok = ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, a_.c_str(), RENAME_EXCHANGE) == 0;
      }
      if (ok) flips_.fetch_add(1);
    }
    ::unlink(tmp.c_str());
  }

  Mode mode_;
  std::string name_, a_, b_;
  std::atomic<long> flips_{0};
  std::jthread thread_;
};

/// The names in dir, recursively, relative to it (links not followed): what a test
/// expects to stay as it was.
inline std::vector<std::string> TreeNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarnwick::testing
