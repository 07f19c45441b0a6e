// The hook spawner on POSIX systems: /bin/sh -c in a process group of its own, so the
// command's exit, a time-out or a cancellation can end everything the command started.
#include "base/text.h"
#include "hook/hook.h"
#include "proc/bounded_run.h"

namespace tarnwick::hook {

namespace {
constexpr auto kPipeGrace = std::chrono::milliseconds(500);
}  // namespace

SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in) {
  proc::Cmd cmd = proc::Shell(in.Command);
  cmd.Dir = in.Cwd;
  cmd.Stdin = proc::Stdio::kPipe;
  proc::BoundedRun r =
      proc::RunBounded(ctx, std::move(cmd), in.Stdin, kOutputCap, in.Timeout, kPipeGrace);
  SpawnResult out;
  out.Stdout = std::string(base::TrimSpace(r.Stdout.data));
  out.Stderr = std::string(base::TrimSpace(r.Stderr.data));
  out.Truncated = r.Stdout.truncated || r.Stderr.truncated;
  if (r.StartErr) {
    out.SpawnErr = r.StartErr;
  } else if (r.Canceled) {
    out.SpawnErr = ctx.Err();
  } else if (r.LimitPassed) {
    out.TimedOut = true;
  } else if (r.Status->Exited) {
    out.ExitCode = r.Status->Code;
  }
  return out;
}

}  // namespace tarnwick::hook
