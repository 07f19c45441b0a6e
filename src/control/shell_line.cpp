/*
 * Runs one user-typed shell line without confinement and reports it to the event sink as a "bash"
 * tool call: a dispatch event, one progress event per output chunk, then a result carrying the
 * output, duration and error. runShellProcess starts the process with stderr merged into stdout
 * and copies output on a second thread. It waits under a time limit, kills the job when the wait
 * fails, gives the reader a grace period, and then stops it. The default limit is stored
 * atomically so that it can be read and replaced from any thread.
 */
#include "control/shell_line.h"

#include <atomic>
#include <thread>

#include "base/text.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "proc/proc.h"
#include "sandbox/sandbox.h"

namespace tarnwick::control {

namespace {

// Counted in runes, not bytes, so a multibyte character is never split; two commands with the same
// first 32 runes get the same ID.
constexpr size_t kCallIDRunes = 32;

std::atomic<int64_t> shellLineLimitNs{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kShellLineLimit).count()};

event::Event toolEvent(event::Kind kind, std::string id) {
  event::Event e;
  e.Kind = kind;
  e.Tool.ID = std::move(id);
  return e;
}

// The command line of the shell found now, given an empty sandbox request so that a
// shell line is never confined.
proc::Cmd shellCmd(std::string_view command, const std::string& dir) {
  sandbox::CommandLine line = sandbox::Command(sandbox::Spec{}, sandbox::ResolveShell(), command);
  proc::Cmd cmd;
  cmd.Path = line.Args.front();
  cmd.Args.assign(line.Args.begin() + 1, line.Args.end());
  cmd.Dir = dir;
  cmd.Stdout = proc::Stdio::kPipe;
  cmd.StderrToStdout = true;
  proc::HideWindow(cmd);
  return cmd;
}

}  // namespace

std::chrono::nanoseconds ShellLineLimit() {
  return std::chrono::nanoseconds(shellLineLimitNs.load());
}

void SetShellLineLimit(std::chrono::nanoseconds d) { shellLineLimitNs.store(d.count()); }

std::string shellCallID(std::string_view command) {
  return "shell-" + std::string(base::FirstRunes(command, kCallIDRunes));
}

std::string shellCallArgs(std::string_view command) {
  // Example: ls -la becomes {"command":"ls -la"}.
  return "{\"command\":" + base::GoQuote(command) + "}";
}

ShellRun runShellProcess(const base::Context& ctx, std::string_view command, const std::string& dir,
                         std::chrono::nanoseconds limit, std::chrono::nanoseconds grace,
                         const std::function<void(std::string_view)>& onChunk) {
  const i18n::Messages& msgs = i18n::Active();
  auto started = std::chrono::steady_clock::now();
  ShellRun run;
  // finish records the elapsed time and moves run out, so it is called once, on each return path.
  auto finish = [&] {
    run.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    return std::move(run);
  };
  // limited ends at the limit or when ctx ends, whichever comes first.
  auto [limited, cancelLimit] = base::WithTimeout(ctx, limit);
  proc::Cmd cmd = shellCmd(command, dir);
  auto job = proc::StartTracked(cmd);
  if (!job) {
    cancelLimit();
    run.Err = i18n::Format(msgs.ShellExecFailedFmt, job.error().message());
    return finish();
  }
  std::shared_ptr<proc::Process> p = cmd.Process;
  // The reader ends the copied context when both streams closed, so the waits below can
  // bound how long they give the output.
  auto [copied, markCopied] = base::WithCancel(base::Context::Background());
  auto [readCtx, stopReading] = base::WithCancel(base::Context::Background());
  // run.Output is written only by this thread until join, and onChunk runs here rather than on the
  // caller's thread.
  std::jthread reader([&run, &onChunk, p, readCtx = readCtx, markCopied = markCopied] {
    (void)p->CopyOutput(readCtx, [&](proc::Stream, std::string_view chunk) {
      run.Output.append(chunk);
      if (onChunk) onChunk(chunk);
    });
    markCopied();
  });
  // A failed wait means limited ended, through the time limit or cancellation, so the tracked job
  // is killed.
  auto status = p->Wait(limited);
  if (!status) proc::KillTracked(cmd, *job);
  copied.WaitFor(grace);
  // Stops a reader still blocked after the grace period, for example when output stays open after
  // the process ended.
  stopReading();
  reader.join();
  // Tested before the second wait: a failed first wait while the caller's context is still live
  // can only be the time limit.
  bool limitPassed = !status && !ctx.Err();
  // Reaps the killed process, waiting without bound. After a cancellation its status then usually
  // reports the kill, not an error.
  if (!status) status = p->Wait(base::Context::Background());
  cancelLimit();
  if (limitPassed) {
    run.Err = i18n::Format(msgs.ShellExecTimeoutFmt, base::GoDuration(limit));
  } else if (!status) {
    run.Err = i18n::Format(msgs.ShellExecFailedFmt, status.error().message());
  } else if (!status->Success()) {
    run.Err = i18n::Format(msgs.ShellExecFailedFmt, status->String());
  }
  return finish();
}

void RunShellLine(const base::Context& ctx, const std::shared_ptr<event::Sink>& sink,
                  std::string_view command, const std::string& dir, std::chrono::nanoseconds limit,
                  std::chrono::nanoseconds grace) {
  // Every event of this call shares the one ID, and progress events are emitted from the reader
  // thread between dispatch and result.
  const std::string id = shellCallID(command);
  event::Event dispatch = toolEvent(event::Kind::kToolDispatch, id);
  dispatch.Tool.Name = "bash";
  dispatch.Tool.Args = shellCallArgs(command);
  sink->Emit(dispatch);
  ShellRun run = runShellProcess(ctx, command, dir, limit, grace, [&](std::string_view chunk) {
    event::Event progress = toolEvent(event::Kind::kToolProgress, id);
    progress.Tool.Output = std::string(chunk);
    sink->Emit(progress);
  });
  event::Event result = toolEvent(event::Kind::kToolResult, id);
  result.Tool.Name = "bash";
  result.Tool.Output = std::move(run.Output);
  result.Tool.DurationMs = run.DurationMs;
  result.Tool.Err = std::move(run.Err);
  sink->Emit(result);
}

}  // namespace tarnwick::control
