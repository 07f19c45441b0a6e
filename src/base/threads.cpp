#include "base/threads.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace tarnwick::base {

namespace {

constexpr size_t kKeepIdle = 4;
constexpr std::chrono::seconds kIdleFor{30};

struct Idle {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> work;  // handed to waiting threads
  size_t waiting = 0;
};

// Never destroyed: detached threads may still wait on it while the program exits.
Idle& idle() {
  static Idle* i = new Idle();
  return *i;
}

void workerLoop(std::move_only_function<void()> fn) {
  Idle& s = idle();
  for (;;) {
    fn();
    fn = nullptr;  // what the work captured goes before the thread waits
    std::unique_lock lock(s.mu);
    if (s.waiting >= kKeepIdle) return;
    ++s.waiting;
    const bool got = s.cv.wait_for(lock, kIdleFor, [&] { return !s.work.empty(); });
    --s.waiting;
    if (!got) return;
    fn = std::move(s.work.front());
    s.work.pop_front();
  }
}

}  // namespace

base::Status RunDetached(std::move_only_function<void()> fn) {
  Idle& s = idle();
  {
    std::lock_guard lock(s.mu);
    // Every queued piece has a waiting thread of its own, which takes it before it may end.
    if (s.waiting > s.work.size()) {
      s.work.push_back(std::move(fn));
      s.cv.notify_one();
      return {};
    }
  }
  try {
    std::thread(workerLoop, std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return base::Fail(base::NewError(fmt::format("start thread: {}", e.what())));
  }
  return {};
}

size_t IdleDetachedThreads() {
  Idle& s = idle();
  std::lock_guard lock(s.mu);
  return s.waiting - std::min(s.waiting, s.work.size());
}

size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const size_t n = ::sched_getaffinity(0, sizeof set, &set) == 0
                       ? static_cast<size_t>(CPU_COUNT(&set))
                       : std::thread::hardware_concurrency();
  return std::max<size_t>(n, 1);
}

}  // namespace tarnwick::base
