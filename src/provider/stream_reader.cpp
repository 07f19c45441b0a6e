#include "provider/stream_reader.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/threads.h"

namespace tarnwick::provider {

namespace {

int64_t nowTicks() { return base::Clock::now().time_since_epoch().count(); }

}  // namespace

base::Error AnswerTooLarge() { return base::MakeError<AnswerTooLargeError>(); }

bool IsAnswerTooLarge(const base::Error& err) {
  return base::As<AnswerTooLargeError>(err) != nullptr;
}

std::chrono::milliseconds EffectiveIdleTimeout(std::chrono::milliseconds limit) {
  return limit.count() > 0 ? limit : kDefaultStreamIdleTimeout;
}

base::Error StalledError(std::string_view providerName, std::chrono::milliseconds limit) {
  return base::NewError(
      fmt::format("{}: stream stalled — no data for {}, connection likely dropped", providerName,
                  base::GoDuration(limit)));
}

base::Error ReadStreamError(std::string_view providerName, const base::Error& cause) {
  return base::Wrap(fmt::format("{}: read stream", providerName), cause);
}

std::optional<std::string_view> SseDataPayload(std::string_view line) {
  line = base::TrimSpace(line);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return std::nullopt;
  return base::TrimSpace(line.substr(kData.size()));
}

IdleWatchdog::IdleWatchdog(platform::HttpResponse& body, std::chrono::milliseconds limit,
                           const base::Context& watch)
    : state_(std::make_shared<State>()) {
  state_->limit = EffectiveIdleTimeout(limit);
  state_->lastActivity.store(nowTicks(), std::memory_order_relaxed);
  state_->body = &body;
  arm(state_);
  onWatchEnd_ = std::make_unique<base::ScopedCallback>(
      watch, [s = state_] { closeBody(s, /*stalled=*/false); });
}

IdleWatchdog::~IdleWatchdog() { Stop(); }

void IdleWatchdog::Activity() noexcept {
  state_->lastActivity.store(nowTicks(), std::memory_order_relaxed);
}

void IdleWatchdog::Stop() {
  base::CancelFunc cancel;
  {
    // Waits for a Close in progress; none starts afterwards.
    std::lock_guard lock(state_->mu);
    state_->body = nullptr;
    cancel = std::move(state_->cancelTimer);
    state_->cancelTimer = nullptr;
  }
  if (cancel) cancel();
  onWatchEnd_.reset();
}

// The deadline restarts from the last activity each time it passes, so a stream that keeps
// sending lines never fires it, and a silent one fires exactly one limit after its last line.
void IdleWatchdog::arm(const std::shared_ptr<State>& s) {
  const base::Clock::time_point last{
      base::Clock::duration(s->lastActivity.load(std::memory_order_relaxed))};
  auto [timer, cancel] = base::WithDeadline(base::Context(), last + s->limit);
  {
    std::lock_guard lock(s->mu);
    if (s->body) {
      s->timer = timer;
      s->cancelTimer = cancel;
      cancel = nullptr;
    }
  }
  if (cancel) {
    cancel();  // stopped meanwhile
    return;
  }
  // Runs at the deadline, or at once for a deadline already past; a cancelled timer
  // finds the body gone or another timer armed.
  timer.OnDone([s, timer] {
    if (!base::Is(timer.Err(), base::ErrorKind::kDeadlineExceeded)) return;
    expired(s);
  });
}

void IdleWatchdog::expired(const std::shared_ptr<State>& s) {
  const base::Clock::time_point last{
      base::Clock::duration(s->lastActivity.load(std::memory_order_relaxed))};
  if (base::Clock::now() >= last + s->limit) {
    closeBody(s, /*stalled=*/true);
  } else {
    arm(s);
  }
}

void IdleWatchdog::closeBody(const std::shared_ptr<State>& s, bool stalled) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(s->mu);
    if (!s->body) return;
    // The flag is set before the close, so a reader woken by it sees the stall.
    if (stalled) s->stalled.store(true, std::memory_order_release);
    s->body->Close();
    s->body = nullptr;
    cancel = std::move(s->cancelTimer);
    s->cancelTimer = nullptr;
  }
  if (cancel) cancel();
}

namespace {

/// Reader threads still running, so tests can check that none is left behind.
struct ReaderCount {
  std::mutex mu;
  std::condition_variable cv;
  size_t live = 0;

  void add() {
    std::lock_guard lock(mu);
    ++live;
  }
  void done() {
    std::lock_guard lock(mu);
    --live;
    cv.notify_all();
  }
};

ReaderCount& readers() {
  static ReaderCount* count = new ReaderCount();  // detached readers may outlive statics
  return *count;
}

}  // namespace

base::Status StartReaderThread(std::string_view providerName,
                               std::move_only_function<void()> body) {
  readers().add();
  auto started = base::RunDetached([body = std::move(body)]() mutable {
    body();
    body = nullptr;  // the reader's state goes before it counts as ended
    readers().done();
  });
  if (!started) {
    readers().done();
    return base::Fail(base::NewError(
        fmt::format("{}: start stream reader: {}", providerName, started.error().message())));
  }
  return {};
}

size_t LiveStreamReaders() {
  std::lock_guard lock(readers().mu);
  return readers().live;
}

bool WaitForNoStreamReaders(std::chrono::milliseconds timeout) {
  std::unique_lock lock(readers().mu);
  return readers().cv.wait_for(lock, timeout, [] { return readers().live == 0; });
}

}  // namespace tarnwick::provider
