#include "proc/bounded_run.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnwick::proc {

void CappedBuffer::Write(std::string_view p) {
  size_t room = cap_ - data.size();
  if (p.size() > room) truncated = true;
  data.append(p.substr(0, std::min(room, p.size())));
}

namespace {

// Set once the output copy has finished, so the caller can wait for it with a bound.
struct DoneFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Set() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return done; });
  }
};

}  // namespace

BoundedRun RunBounded(const base::Context& ctx, Cmd cmd, std::string_view input, size_t cap,
                      std::chrono::nanoseconds limit, std::chrono::nanoseconds grace) {
  BoundedRun out{std::nullopt, {}, false, false, CappedBuffer(cap), CappedBuffer(cap)};
  if (ctx.Err()) {
    out.Canceled = true;
    return out;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  cmd.Stdout = Stdio::kPipe;
  cmd.Stderr = Stdio::kPipe;
  HideWindow(cmd);
  auto job = StartTracked(cmd);
  if (!job) {
    cancel();
    out.StartErr = job.error();
    return out;
  }
  std::shared_ptr<Process> p = cmd.Process;
  auto [readCtx, stopReading] = base::WithCancel(base::Context::Background());
  auto copied = std::make_shared<DoneFlag>();
  std::jthread reader([&out, p, copied, readCtx = readCtx] {
    (void)p->CopyOutput(readCtx, [&out](Stream s, std::string_view d) {
      (s == Stream::kStdout ? out.Stdout : out.Stderr).Write(d);
    });
    copied->Set();
  });
  std::jthread writer;
  if (cmd.Stdin == Stdio::kPipe) {
    writer = std::jthread([p, limited = limited, text = std::string(input)] {
      (void)p->WriteStdin(limited, text);
      p->CloseStdin();
    });
  }
  auto status = p->Wait(limited);
  // The run is done when the child ends. What it left running in its group (a background
  // job holding the pipes open) ends with it; what is already in the pipes is still read.
  KillTracked(cmd, *job);
  copied->WaitUntil(std::chrono::steady_clock::now() + grace);
  stopReading();
  reader.join();
  if (!status) (void)p->Wait(base::Context::Background());
  if (writer.joinable()) writer.join();
  cancel();
  if (status) {
    out.Status = *status;
  } else if (ctx.Err()) {
    out.Canceled = true;
  } else {
    out.LimitPassed = true;
  }
  return out;
}

}  // namespace tarnwick::proc
