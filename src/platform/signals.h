// The program's one signal layer: it owns the disposition of the signals that ask the
// program to stop (interrupt, terminate, hang-up) and of broken pipes, and hands stop
// requests to whoever subscribed, on one thread of its own.
//
// A port to another system replaces signals.cpp alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace tarnwick::platform {

/// A request to stop, by its conventional name: SIGINT, SIGTERM, SIGHUP here.
enum class Signal { kInterrupt, kTerminate, kHangUp };

/// "interrupt", "terminate" or "hang-up".
std::string_view SignalName(Signal s);

/// Takes over the signal disposition; call once at start-up, before any thread that
/// could write to a closed pipe (main does; tests may too). Later calls do nothing and
/// return the first call's outcome.
///
/// - A broken pipe is ignored for the whole process, so a write to a child that has
///   ended fails with an error instead of ending the program.
/// - Interrupt, terminate and hang-up reach a handler that only writes the signal's
///   number to a pipe; one thread reads it and calls the subscribers. When none takes
///   the signal over, that thread ends every tracked child (proc::KillAllTracked) and
///   then ends the program with the signal itself, as if it had not been caught.
/// - A stop signal that was ignored when the program started (hang-up under nohup)
///   stays ignored.
/// - An ended child (SIGCHLD) wakes the same thread, which collects the orphans handed to
///   the program (proc::ReapOrphans); the program's own children are left to their
///   Process.
base::Status InitSignals();

/// Called on the signal thread for each stop request; returns true to take the signal
/// over (the program then goes on, and ending it is the subscriber's business). Keep it
/// short, and never wait in it for a thread that may be cancelling a subscription.
using SignalHandler = std::function<bool(Signal)>;

/// Keeps a handler subscribed while it lives. Cancel (or destruction) returns only once
/// the handler is no longer running, unless called from the handler itself.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  ~SignalSubscription() { Cancel(); }
  SignalSubscription(SignalSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  void Cancel();

 private:
  friend SignalSubscription SubscribeSignals(SignalHandler handler);
  explicit SignalSubscription(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

/// Subscribes handler to every stop request until the subscription ends. Every live
/// subscriber is called, the newest first; the signal is taken over when any of them
/// returns true. Works before InitSignals too (signals then keep their old disposition).
[[nodiscard]] SignalSubscription SubscribeSignals(SignalHandler handler);

}  // namespace tarnwick::platform
