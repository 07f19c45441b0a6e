// The clock that drives the program's timers, replaceable so that tests control time.
// A front end puts its clock into its context; TimeSourceOf finds it there.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::base {

class TimeSource {
 public:
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  virtual ~TimeSource() = default;
  virtual TimePoint Now() = 0;
  /// Waits until Now() has reached t, or until ctx ends (then its error).
  virtual Status SleepUntil(const Context& ctx, TimePoint t) = 0;
};

/// The steady clock of the system.
std::shared_ptr<TimeSource> SystemTimeSource();

/// The context with clock as its clock.
Context WithTimeSource(const Context& ctx, std::shared_ptr<TimeSource> clock);
/// The clock of ctx; the system clock when it has none.
std::shared_ptr<TimeSource> TimeSourceOf(const Context& ctx);

}  // namespace tarnwick::base
