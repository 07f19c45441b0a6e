// The hook spawner on POSIX systems: /bin/sh -c in a process group of its own, so a
// time-out or a cancellation can end everything the command started.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "hook/hook.h"
#include "proc/proc.h"

namespace tarnwick::hook {

namespace {

// Keeps at most kOutputCap bytes and notes whether more came.
struct CappedBuffer {
  std::string data;
  bool truncated = false;
  void Write(std::string_view p) {
    size_t room = kOutputCap - data.size();
    if (p.size() > room) truncated = true;
    data.append(p.substr(0, std::min(room, p.size())));
  }
};

// Signals when the output copy has finished, so the caller can wait for it with a bound.
struct DoneFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Set() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  template <class Pred>
  bool WaitUntil(std::chrono::steady_clock::time_point until, Pred stop) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, until, [&] { return done || stop(); }) && done;
  }
};

constexpr auto kPipeGrace = std::chrono::milliseconds(500);

}  // namespace

SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in) {
  SpawnResult out;
  if (ctx.Err()) {
    out.SpawnErr = ctx.Err();
    return out;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, in.Timeout);
  proc::Cmd cmd = proc::Shell(in.Command);
  cmd.Dir = in.Cwd;
  cmd.Stdin = proc::Stdio::kPipe;
  proc::HideWindow(cmd);
  auto job = proc::StartTracked(cmd);
  if (!job) {
    cancel();
    out.SpawnErr = job.error();
    return out;
  }
  std::shared_ptr<proc::Process> p = cmd.Process;
  CappedBuffer stdoutBuf, stderrBuf;
  auto [readCtx, stopReading] = base::WithCancel(base::Context::Background());
  auto copied = std::make_shared<DoneFlag>();
  std::jthread reader([&, p, copied, readCtx = readCtx] {
    (void)p->CopyOutput(readCtx, [&](proc::Stream s, std::string_view d) {
      (s == proc::Stream::kStdout ? stdoutBuf : stderrBuf).Write(d);
    });
    copied->Set();
  });
  std::jthread writer([p, limited = limited, text = in.Stdin] {
    (void)p->WriteStdin(limited, text);
    p->CloseStdin();
  });
  auto status = p->Wait(limited);
  // Ends the group at the limit or on cancellation, background children included.
  base::ScopedCallback wake(limited, [copied] {
    std::lock_guard lock(copied->mu);
    copied->cv.notify_all();
  });
  if (!status) {
    proc::KillTracked(cmd, *job);
  } else {
    // The shell ended; its output may still be held open by what it started, which may
    // keep it until the limit.
    copied->WaitUntil(std::chrono::steady_clock::now() + in.Timeout + std::chrono::seconds(1),
                      [&] { return limited.Done(); });
    if (limited.Done()) proc::KillTracked(cmd, *job);
  }
  copied->WaitUntil(std::chrono::steady_clock::now() + kPipeGrace, [] { return false; });
  stopReading();
  reader.join();
  if (!status) (void)p->Wait(base::Context::Background());
  writer.join();
  cancel();

  out.Stdout = std::string(base::TrimSpace(stdoutBuf.data));
  out.Stderr = std::string(base::TrimSpace(stderrBuf.data));
  out.Truncated = stdoutBuf.truncated || stderrBuf.truncated;
  if (!status) {
    if (ctx.Err()) {
      out.SpawnErr = ctx.Err();
    } else {
      out.TimedOut = true;
    }
    return out;
  }
  out.ExitCode = status->Exited ? status->Code : -1;
  return out;
}

}  // namespace tarnwick::hook
