// Ending the process with a signal's own default action, from a signal handler or after
// a handler did its work. Async-signal-safe.
#pragma once

#include <signal.h>

namespace tarnwick::platform {

/// Resets sig to its default action, unblocks it and raises it. Returns only when that
/// action does not end the process.
inline void RaiseWithDefaultAction(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

}  // namespace tarnwick::platform
