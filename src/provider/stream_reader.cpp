#include "provider/stream_reader.h"

#include <system_error>

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::provider {

namespace {

int64_t nowTicks() { return base::Clock::now().time_since_epoch().count(); }

}  // namespace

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
  std::shared_ptr<State> s = state_;
  onWatchEnd_ = std::make_unique<base::ScopedCallback>(watch, [s] {
    std::lock_guard lock(s->mu);
    s->watchEnded = true;
    s->cv.notify_all();
  });
  thread_ = std::thread([s, &body] { run(s, body); });
}

IdleWatchdog::~IdleWatchdog() { Stop(); }

void IdleWatchdog::Activity() noexcept {
  state_->lastActivity.store(nowTicks(), std::memory_order_relaxed);
}

void IdleWatchdog::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  onWatchEnd_.reset();
}

// The timer restarts from the last activity each time it runs out, so a stream that keeps
// sending lines never fires it, and a silent one fires exactly one limit after its last line.
void IdleWatchdog::run(const std::shared_ptr<State>& s, platform::HttpResponse& body) {
  std::unique_lock lock(s->mu);
  for (;;) {
    base::Clock::time_point last{
        base::Clock::duration(s->lastActivity.load(std::memory_order_relaxed))};
    base::Clock::time_point deadline = last + s->limit;
    if (base::Clock::now() >= deadline) {
      s->stalled.store(true, std::memory_order_release);
      break;
    }
    s->cv.wait_until(lock, deadline, [&] { return s->stop || s->watchEnded; });
    if (s->stop) return;
    if (s->watchEnded) break;
  }
  lock.unlock();
  body.Close();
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
  try {
    std::thread([body = std::move(body)]() mutable {
      body();
      readers().done();
    }).detach();
  } catch (const std::system_error& e) {
    readers().done();
    return base::Fail(
        base::NewError(fmt::format("{}: start stream reader: {}", providerName, e.what())));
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
