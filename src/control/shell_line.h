// Shell lines: a command the user typed after "!", run in the workspace root outside the
// conversation and reported to the front end as if it were a bash tool call. The model
// never sees the command or its output.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "event/event.h"

namespace tarnwick::control {

/// How long a shell line may run before its whole process group is killed.
inline constexpr std::chrono::seconds kShellLineLimit{120};
/// How long output still open after the process exited (or was killed) is read on.
inline constexpr std::chrono::seconds kShellLineGrace{5};

/// The limit the controller gives shell lines (kShellLineLimit until changed); read
/// atomically, so tests may shorten it.
std::chrono::nanoseconds ShellLineLimit();
void SetShellLineLimit(std::chrono::nanoseconds d);

/// "shell-" followed by the first 32 code points of the command.
std::string shellCallID(std::string_view command);
/// {"command":<the command quoted as Go's %q>}, without blanks.
std::string shellCallArgs(std::string_view command);

/// One finished run of a shell line.
struct ShellRun {
  std::string Output;  ///< standard output and standard error, interleaved as produced
  std::string Err;     ///< the failure text shown on the result event; empty on success
  int64_t DurationMs = 0;
};

/// Runs command (already trimmed, not empty) with the shell ResolveShell finds, never
/// confined, in a process group of its own with dir as working directory. Each chunk of
/// output goes to onChunk as it arrives, from a reader thread, one at a time. At limit, or
/// when ctx ends, the whole group is killed; output still open grace after the exit or
/// the kill is abandoned.
ShellRun runShellProcess(const base::Context& ctx, std::string_view command, const std::string& dir,
                         std::chrono::nanoseconds limit, std::chrono::nanoseconds grace,
                         const std::function<void(std::string_view)>& onChunk);

/// Runs one shell line and reports it through sink: a Kind 4 dispatch, a Kind 14 progress
/// event per output chunk, and a Kind 5 result carrying the whole output, the run time and
/// the failure text ("shell command timed out (> 2m0s)", "shell command failed: exit
/// status 3"). No message, hook or checkpoint is involved.
void RunShellLine(const base::Context& ctx, const std::shared_ptr<event::Sink>& sink,
                  std::string_view command, const std::string& dir,
                  std::chrono::nanoseconds limit = kShellLineLimit,
                  std::chrono::nanoseconds grace = kShellLineGrace);

}  // namespace tarnwick::control
