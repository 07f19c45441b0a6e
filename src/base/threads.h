#pragma once

#include <functional>

#include "base/error.h"

namespace tarnwick::base {

/// Runs fn on a thread of its own, detached: one left idle by earlier work when there is
/// one, else a new thread. Work that comes one piece after another (a stream reader per
/// model request, an output copier per command) thus reuses the same few threads instead
/// of starting one each time. A few threads wait idle for a short while, then end.
/// Fails only when no thread can be started; fn is then dropped without running.
base::Status RunDetached(std::move_only_function<void()> fn);

/// Threads now waiting idle for work (for tests).
size_t IdleDetachedThreads();

/// The processors this process may run on (its affinity, as taskset sets it); the
/// machine's count when the affinity cannot be read. At least 1.
size_t UsableProcessors();

}  // namespace tarnwick::base
