// A clock that moves only when the test moves it, for code that takes a base::TimeSource.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/time_source.h"

namespace tarnwick::testsupport {

class FakeClock final : public base::TimeSource {
 public:
  static constexpr auto kWaitBound = std::chrono::seconds(20);

  TimePoint Now() override {
    std::lock_guard lock(s_->mu);
    return s_->now;
  }
  base::Status SleepUntil(const base::Context& ctx, TimePoint t) override {
    auto s = s_;
    base::ScopedCallback wake(ctx, [s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    ++s->sleepers;
    s->cv.notify_all();
    while (s->now < t && !ctx.Done()) {
      s->cv.wait(lock);
      ++s->rechecks;
      s->cv.notify_all();
    }
    --s->sleepers;
    if (s->now >= t) return {};
    return base::Fail(ctx.Err());
  }
  void Advance(Duration d) {
    std::lock_guard lock(s_->mu);
    s_->now += d;
    s_->cv.notify_all();
  }
  /// Waits until n timers wait on the clock.
  bool WaitForSleepers(int n) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, kWaitBound, [&] { return s_->sleepers >= n; });
  }
  /// Waits until the sleepers have looked at the time again after an Advance.
  bool WaitForRecheck(long after) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, kWaitBound, [&] { return s_->rechecks > after && s_->sleepers > 0; });
  }
  long Rechecks() {
    std::lock_guard lock(s_->mu);
    return s_->rechecks;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    TimePoint now{};
    int sleepers = 0;
    long rechecks = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace tarnwick::testsupport
