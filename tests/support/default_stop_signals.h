// Puts the stop signals back to their default action when the test program starts with them
// ignored. A shell ignores SIGINT for a job it starts in the background and nohup ignores
// SIGHUP; the program keeps a signal ignored at start ignored, so tests that send
// themselves stop signals would see nothing. Include it in the test files that do.
#pragma once

#include <signal.h>

namespace tarnwick::testing {

[[maybe_unused]] static const bool kStopSignalsAtDefault = [] {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
  }
  return true;
}();

}  // namespace tarnwick::testing
