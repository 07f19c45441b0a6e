// A pty pair for driving the terminal menus: the test writes keys to the master, the
// menu reads the slave; what the menu draws goes to a pipe so its bytes are exact.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tarnwick::cli {

class PtyPair {
 public:
  PtyPair(int cols = 80, int rows = 24) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    if (rows > 0) {
      struct winsize ws {};
      ws.ws_col = static_cast<unsigned short>(cols);
      ws.ws_row = static_cast<unsigned short>(rows);
      ::ioctl(master_, TIOCSWINSZ, &ws);
    }
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    outRead_ = p[0];
    outWrite_ = p[1];
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(outRead_, buf, sizeof buf)) > 0;) drawn_.append(buf, n);
    });
  }
  ~PtyPair() {
    closeOut();
    for (int fd : {master_, slave_, outRead_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int In() const { return slave_; }
  int Out() const { return outWrite_; }
  int Master() const { return master_; }

  /// Waits until the menu has switched the terminal to raw mode.
  bool waitRaw() const {
    return waitUntil([&] {
      struct termios t {};
      return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) == 0;
    });
  }
  /// Runs the menu call on a thread of its own, whose reads key() counts.
  template <class F>
  auto launch(F fn) -> std::future<decltype(fn())> {
    return std::async(std::launch::async, [this, fn] {
      menuTid_.store(static_cast<pid_t>(::gettid()));
      return fn();
    });
  }
  /// Writes one key and waits until the menu's thread has completed a read after it, so
  /// every key reaches the menu in a read of its own.
  void key(std::string_view bytes) {
    ASSERT_TRUE(waitRaw());
    ASSERT_TRUE(waitUntil([&] { return menuTid_.load() != 0; }));
    const long before = reads();
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(waitUntil([&] { return reads() != before; }));
  }
  /// Read calls completed by the menu's thread (-1 once the thread is gone).
  long reads() const {
    std::ifstream io("/proc/self/task/" + std::to_string(menuTid_.load()) + "/io");
    std::string k;
    long v = 0;
    while (io >> k >> v) {
      if (k == "syscr:") return v;
    }
    return -1;
  }
  /// The menu's result; a menu still open after a generous bound fails the test and is
  /// ended by hanging up its terminal.
  template <class T>
  T finish(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the menu is still open";
      hangUp();
    }
    return f.get();
  }
  void hangUp() {
    ::close(master_);
    master_ = -1;
  }
  /// Everything drawn; call after the menu returned.
  std::string drawn() {
    closeOut();
    return drawn_;
  }

  template <class F>
  static bool waitUntil(F pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  void closeOut() {
    if (outWrite_ >= 0) ::close(outWrite_);
    outWrite_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  int master_ = -1, slave_ = -1, outRead_ = -1, outWrite_ = -1;
  std::thread reader_;
  std::string drawn_;
  std::atomic<pid_t> menuTid_{0};
};

}  // namespace tarnwick::cli
