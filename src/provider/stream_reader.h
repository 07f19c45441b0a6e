// Pieces shared by the streaming readers of every provider kind: the idle watchdog that
// gives up on a silent connection, the "data:" payload of an event-stream line, and the
// texts of the failures both readers report alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"

namespace tarnwick::provider {

/// Time without a line of data after which a stream is given up.
inline constexpr std::chrono::milliseconds kDefaultStreamIdleTimeout{120'000};
/// The longest line a stream reader accepts.
inline constexpr size_t kMaxStreamLine = 1 << 20;

/// The most one model answer may carry: answer text, reasoning and tool-call arguments
/// together. An endless but well-formed stream would otherwise grow without end.
inline constexpr size_t kMaxAnswerBytes = 16 << 20;

/// "model answer exceeds 16 MiB": a stream was given up at the answer budget. What was
/// received before it is a cut answer, kept but not continued.
struct AnswerTooLargeError final : base::ErrorData {
  std::string message() const override { return "model answer exceeds 16 MiB"; }
};
base::Error AnswerTooLarge();
/// True when err or an error it wraps is an AnswerTooLargeError.
bool IsAnswerTooLarge(const base::Error& err);

/// Counts the bytes of one answer against kMaxAnswerBytes.
class AnswerBudget {
 public:
  /// Takes n more bytes; false (and nothing taken) when they would pass the budget.
  bool Take(size_t n) {
    if (n > kMaxAnswerBytes - used_) return false;
    used_ += n;
    return true;
  }
  size_t Used() const { return used_; }

 private:
  size_t used_ = 0;
};

/// Runs body on a detached reader thread, counted in LiveStreamReaders() until body
/// returns. Fails with "<name>: start stream reader: <cause>" when no thread can be had
/// (body is then destroyed without running).
base::Status StartReaderThread(std::string_view providerName, std::move_only_function<void()> body);
/// Reader threads still running, of every provider kind.
size_t LiveStreamReaders();
/// Waits until no reader thread runs; false when timeout passed first.
bool WaitForNoStreamReaders(std::chrono::milliseconds timeout);

/// limit, or the default when it is not positive.
std::chrono::milliseconds EffectiveIdleTimeout(std::chrono::milliseconds limit);

/// "<name>: stream stalled — no data for <limit>, connection likely dropped", the limit
/// written as a Go duration ("2m0s").
base::Error StalledError(std::string_view providerName, std::chrono::milliseconds limit);

/// "<name>: read stream: <cause>", keeping cause in the chain.
base::Error ReadStreamError(std::string_view providerName, const base::Error& cause);

/// The payload of an event-stream line: the line trimmed, "data:" removed, trimmed again.
/// Nothing for a line that is not a data line (event names, comments, blank lines); an
/// empty view for a data line without payload.
std::optional<std::string_view> SseDataPayload(std::string_view line);

/// Watches one streaming response. When no Activity was signalled for the idle limit it
/// marks the stream stalled and closes the body, so that the reader's blocked line read
/// returns; when the watched context ends first it closes the body without marking it
/// stalled. The reader owns the watchdog and signals Activity after every line; Stop (also
/// run by the destructor) ends the watch, after which the body is never touched again, so
/// the body only has to outlive Stop. The timing runs on the process's deadline timer (a
/// context deadline re-armed from the last activity), not on a thread per stream.
class IdleWatchdog {
 public:
  IdleWatchdog(platform::HttpResponse& body, std::chrono::milliseconds limit,
               const base::Context& watch = base::Context());
  ~IdleWatchdog();
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  /// Restarts the idle period. Never blocks (one atomic store).
  void Activity() noexcept;
  /// True once the watchdog closed the body for silence. Read it after the blocked read
  /// returned: the flag is set before the body is closed.
  bool Stalled() const noexcept { return state_->stalled.load(std::memory_order_acquire); }
  /// The idle limit in force (the default for a limit that is not positive).
  std::chrono::milliseconds Limit() const { return state_->limit; }
  /// Ends the watch; idempotent.
  void Stop();

 private:
  // Shared with the watched context's callback, which may outlive the watchdog.
  struct State {
    std::chrono::milliseconds limit{0};
    std::atomic<int64_t> lastActivity{0};  // steady-clock ticks
    std::atomic<bool> stalled{false};
    std::mutex mu;                              // guards body and cancelTimer
    platform::HttpResponse* body = nullptr;     // null once stopped or closed
    base::Context timer;                        // the armed deadline, kept alive here
    base::CancelFunc cancelTimer;               // ends it
  };
  /// Arms a deadline at the end of the idle period that began with the last activity.
  static void arm(const std::shared_ptr<State>& s);
  /// The deadline passed: closes the body if the stream stayed silent, else re-arms.
  static void expired(const std::shared_ptr<State>& s);
  /// Closes the body once; marks a stall first when stalled is set.
  static void closeBody(const std::shared_ptr<State>& s, bool stalled);

  std::shared_ptr<State> state_;
  std::unique_ptr<base::ScopedCallback> onWatchEnd_;
};

}  // namespace tarnwick::provider
