// Making a write fail part-way: a child process under a file size limit, where a write
// past the limit fails with EFBIG instead of killing the process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tarnwick::testing {

/// Runs fn (returning an int from 0 to 255) in a forked child whose files may grow to at
/// most limit bytes, and returns what fn returned, or -1 when the child did not exit
/// normally.
template <class F>
int ExitCodeUnderFileSizeLimit(rlim_t limit, F fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tarnwick::testing
