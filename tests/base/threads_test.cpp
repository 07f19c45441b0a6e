#include "base/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<pid_t> threads;  // kernel ids: never reused as soon as pthread ids can be

  void arrive() {
    std::lock_guard lock(mu);
    ++arrived;
    threads.insert(::gettid());
    cv.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return arrived >= n; });
  }
};

// Pieces that each wait for all the others run on threads of their own, whatever is idle;
// afterwards a few threads stay for later work, the rest end, and a later piece runs on one
// of those that stayed.
TEST(RunDetached, PiecesRunAtOnceAndLaterOnesReuseAnIdleThread) {
  constexpr int kPieces = 8;
  Gate gate;
  Gate finished;
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(RunDetached([&] {
      gate.arrive();
      (void)gate.waitFor(kPieces);
      finished.arrive();
    }));
  }
  ASSERT_TRUE(finished.waitFor(kPieces)) << "only " << finished.arrived << " ran at once";
  EXPECT_EQ(gate.threads.size(), static_cast<size_t>(kPieces));
  ASSERT_TRUE(eventually([] { return IdleDetachedThreads() == 4; })) << IdleDetachedThreads();

  for (int i = 1; i <= 3; ++i) {
    Gate later;
    ASSERT_TRUE(RunDetached([&later] { later.arrive(); }));
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_TRUE(gate.threads.contains(*later.threads.begin()))
        << "piece " << i << " got a new thread";
    ASSERT_TRUE(eventually([] { return IdleDetachedThreads() == 4; }));
  }
}

// What a piece captured is released when the piece ends, not when its thread does.
TEST(RunDetached, APieceReleasesWhatItHeldWhenItEnds) {
  Gate ran;
  auto held = std::make_shared<int>(1);
  ASSERT_TRUE(RunDetached([&ran, held] { ran.arrive(); }));
  ASSERT_TRUE(ran.waitFor(1));
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }));
}

}  // namespace
}  // namespace tarnwick::base
