// The clock that drives every timer of the program, replaceable so that tests control
// time. The program puts its clock into its context; Tick finds it there.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "tui/msg.h"

namespace tarnwick::tui {

using TimePoint = base::Clock::time_point;
using Duration = base::Clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  /// Waits until Now() has reached t, or until ctx ends (then its error).
  virtual base::Status SleepUntil(const base::Context& ctx, TimePoint t) = 0;
};

/// The steady clock of the system.
std::shared_ptr<Clock> SystemClock();

/// The context with clock as its clock.
base::Context WithClock(const base::Context& ctx, std::shared_ptr<Clock> clock);
/// The clock of ctx; the system clock when it has none.
std::shared_ptr<Clock> ClockOf(const base::Context& ctx);

/// A one-shot timer on the program's clock: after d, the message fn makes from the time.
/// Nothing when the program ends first.
Cmd Tick(Duration d, std::function<Msg(TimePoint)> fn);

}  // namespace tarnwick::tui
