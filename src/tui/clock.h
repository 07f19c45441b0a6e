// The program's replaceable clock (base::TimeSource) under the names the screen code uses.
// The program puts its clock into its context; Tick finds it there.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "tui/msg.h"

namespace tarnwick::tui {

using TimePoint = base::Clock::time_point;
using Duration = base::Clock::duration;

using Clock = base::TimeSource;

/// The steady clock of the system.
inline std::shared_ptr<Clock> SystemClock() { return base::SystemTimeSource(); }

/// The context with clock as its clock.
inline base::Context WithClock(const base::Context& ctx, std::shared_ptr<Clock> clock) {
  return base::WithTimeSource(ctx, std::move(clock));
}
/// The clock of ctx; the system clock when it has none.
inline std::shared_ptr<Clock> ClockOf(const base::Context& ctx) { return base::TimeSourceOf(ctx); }

/// A one-shot timer on the program's clock: after d, the message fn makes from the time.
/// Nothing when the program ends first.
Cmd Tick(Duration d, std::function<Msg(TimePoint)> fn);

}  // namespace tarnwick::tui
