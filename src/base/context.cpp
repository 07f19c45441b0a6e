#include "base/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace detail {

void CancelState::cancel(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  if (auto parent = parent_.lock()) {
    if (uint64_t id = parentCallback_.load()) parent->removeCallback(id);
  }
}

Error CancelState::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool CancelState::done() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(err_);
}

bool CancelState::waitUntil(std::optional<Clock::time_point> until) const {
  std::unique_lock lock(mu_);
  if (!until) {
    cv_.wait(lock, [&] { return static_cast<bool>(err_); });
    return true;
  }
  return cv_.wait_until(lock, *until, [&] { return static_cast<bool>(err_); });
}

uint64_t CancelState::addCallback(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelState::removeCallback(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

namespace {

/// One thread that ends contexts at their deadlines, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void schedule(Clock::time_point when, std::weak_ptr<CancelState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      lock.unlock();
      if (state) state->cancel(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

void Context::Wait() const {
  if (!cancel_) {
    // A background context never ends; waiting on it is a programming error that would
    // hang forever, so block the way the caller asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  cancel_->waitUntil(std::nullopt);
}

bool Context::WaitFor(Clock::duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return cancel_->waitUntil(Clock::now() + d);
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return 0;
  return cancel_->addCallback(std::move(fn));
}

void Context::RemoveOnDone(uint64_t id) const {
  if (cancel_ && id) cancel_->removeCallback(id);
}

namespace {

// Creates the cancel state of a child of parentState, linked so that the parent's end
// ends the child, and returns it with the function that cancels it.
/// A child state. With ownTimer the deadline gets a timer of its own; without, the deadline
/// is the parent's, whose end reaches the child through the parent: a timer of the child's
/// own could fire first (equal times leave the order open) and end the child while the
/// parent still runs.
std::pair<std::shared_ptr<detail::CancelState>, CancelFunc> newChildState(
    const std::shared_ptr<detail::CancelState>& parentState,
    std::optional<Clock::time_point> deadline, bool ownTimer) {
  // Not make_shared: the deadline timer holds a weak reference until the deadline, which
  // with make_shared would keep the whole state allocated that long.
  std::shared_ptr<detail::CancelState> state(new detail::CancelState(deadline));
  std::weak_ptr<detail::CancelState> weak = state;
  if (parentState) {
    state->parent_ = parentState;
    std::weak_ptr<detail::CancelState> weakParent = parentState;
    state->parentCallback_ = parentState->addCallback([weak, weakParent] {
      auto s = weak.lock();
      auto p = weakParent.lock();
      if (s && p) s->cancel(p->err());
    });
  }
  if (deadline && ownTimer) detail::DeadlineTimer::instance().schedule(*deadline, state);
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(ErrCanceled());
  };
  return {std::move(state), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context child = parent;
  auto [state, cancel] = newChildState(parent.cancel_, parent.Deadline(), false);
  child.cancel_ = std::move(state);
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parentDeadline = parent.Deadline();
  const bool inherited = parentDeadline && *parentDeadline <= deadline;
  if (inherited) deadline = *parentDeadline;
  Context child = parent;
  auto [state, cancel] = newChildState(parent.cancel_, deadline, !inherited || !parent.cancel_);
  child.cancel_ = std::move(state);
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  Context c;
  c.values_ = parent.values_;
  return c;
}

Status SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return {};
}

}  // namespace tarnwick::base
