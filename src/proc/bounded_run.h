// Running a child to its end under a time limit with both outputs collected into capped
// buffers: the shape shared by user hook commands and outside text extractors.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "proc/proc.h"

namespace tarnwick::proc {

/// Keeps the first cap bytes written and notes whether more came. Every write counts as
/// accepted, so the child never sees a write error.
struct CappedBuffer {
  explicit CappedBuffer(size_t cap) : cap_(cap) {}
  void Write(std::string_view p);
  std::string data;
  bool truncated = false;

 private:
  size_t cap_;
};

struct BoundedRun {
  /// How the child ended; empty when it was started but did not end by itself in time (or
  /// ctx ended): then LimitPassed or Canceled tells which.
  std::optional<ExitStatus> Status;
  base::Error StartErr;  // the child could not be started
  bool LimitPassed = false;
  bool Canceled = false;  // ctx ended first; its error is ctx.Err()
  CappedBuffer Stdout;
  CappedBuffer Stderr;
};

/// Starts cmd in a process group of its own (its outputs piped, stdin fed with input when
/// cmd.Stdin is a pipe) and waits until it ends. When it ends, or at the limit, or when ctx
/// ends, the whole group is killed, background children included, so nothing it started
/// can hold the pipes open; what is already in them is read, with grace more before they
/// are closed.
BoundedRun RunBounded(const base::Context& ctx, Cmd cmd, std::string_view input, size_t cap,
                      std::chrono::nanoseconds limit, std::chrono::nanoseconds grace);

}  // namespace tarnwick::proc
