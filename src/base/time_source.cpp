/*
 * Serves one shared system clock and lets a context carry a replacement clock under a private key.
 * TimeSourceOf falls back to the system clock when the context holds no clock or holds an empty
 * pointer.
 */
#include "base/time_source.h"

namespace tarnwick::base {
namespace {

class SystemTimeSourceImpl final : public TimeSource {
 public:
  TimePoint Now() override { return Clock::now(); }
  Status SleepUntil(const Context& ctx, TimePoint t) override {
    auto now = Clock::now();
    // A time already reached returns at once, without waiting or checking ctx.
    if (t <= now) return {};
    return SleepFor(ctx, t - now);
  }
};

const ContextKey<std::shared_ptr<TimeSource>> kTimeSourceKey{"clock"};

}  // namespace

std::shared_ptr<TimeSource> SystemTimeSource() {
  static const auto clock = std::make_shared<SystemTimeSourceImpl>();
  return clock;
}

Context WithTimeSource(const Context& ctx, std::shared_ptr<TimeSource> clock) {
  return ctx.WithValue(kTimeSourceKey, std::move(clock));
}

std::shared_ptr<TimeSource> TimeSourceOf(const Context& ctx) {
  const auto* c = ctx.Value(kTimeSourceKey);
  return c && *c ? *c : SystemTimeSource();
}

}  // namespace tarnwick::base
