// Cancellation contexts: cancel, deadline, typed values and a done signal that any wait can
// observe through a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tarnwick::base {

using Clock = std::chrono::steady_clock;

/// Identifies one typed value slot. Declare keys as `static const ContextKey<T> kFoo;`;
/// the key's address is its identity.
template <class T>
struct ContextKey {
  const char* name = "";
};

namespace detail {

/// Shared cancellation state of one cancellable context. Thread-safe.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  /// Ends the context with err (first call wins) and runs the registered callbacks.
  void cancel(const Error& err);
  Error err() const;
  bool done() const;
  /// Waits until the context ends or until `until`; true when it ended.
  bool waitUntil(std::optional<Clock::time_point> until) const;
  /// Registers fn; returns 0 and runs fn at once when the context already ended.
  uint64_t addCallback(std::function<void()> fn);
  void removeCallback(uint64_t id);
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Link to the parent so the parent's registry does not grow with dead children. The
  // callback's id is stored after the parent has it, so a parent ending on another thread
  // can read it while it is written (it then reads 0: the parent's callbacks are gone).
  std::weak_ptr<CancelState> parent_;
  std::atomic<uint64_t> parentCallback_{0};

 private:
  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace detail

/// A cheap-to-copy handle on a cancellation scope. A default Context is the background:
/// it never ends and carries no values.
class Context {
 public:
  Context() = default;
  static Context Background() { return Context(); }

  /// Empty while the context runs; ErrCanceled() or ErrDeadlineExceeded() once it ended.
  Error Err() const { return cancel_ ? cancel_->err() : Error(); }
  bool Done() const { return cancel_ && cancel_->done(); }
  std::optional<Clock::time_point> Deadline() const {
    return cancel_ ? cancel_->deadline() : std::nullopt;
  }

  /// Blocks until the context ends.
  void Wait() const;
  /// Blocks until the context ends or d passed; true when the context ended.
  bool WaitFor(Clock::duration d) const;

  /// Registers fn to run once when the context ends; see ScopedCallback for the usual form.
  /// Runs fn at once (on this thread) and returns 0 when it has already ended; returns 0
  /// without running fn for a context that can never end.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    auto node = std::make_shared<detail::ValueNode>();
    node->parent = values_;
    node->key = &key;
    node->value = std::make_shared<const T>(std::move(value));
    c.values_ = std::move(node);
    return c;
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&,
                                                                Clock::time_point);
  friend Context WithoutCancel(const Context&);

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

using CancelFunc = std::function<void()>;

/// A child context that ends when the parent ends or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
/// Like WithCancel, and also ends with ErrDeadlineExceeded() at the deadline (or the
/// parent's, when that is earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
/// Keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);

/// Sleeps for d unless ctx ends first; then returns the context's error.
Status SleepFor(const Context& ctx, Clock::duration d);

/// RAII registration of a done callback. The callback must own (by shared pointer) what
/// it touches, because it may still be running on the cancelling thread when this
/// registration is destroyed.
class ScopedCallback {
 public:
  ScopedCallback(const Context& ctx, std::function<void()> fn) : ctx_(ctx) {
    id_ = ctx_.OnDone(std::move(fn));
  }
  ~ScopedCallback() {
    if (id_) ctx_.RemoveOnDone(id_);
  }
  ScopedCallback(const ScopedCallback&) = delete;
  ScopedCallback& operator=(const ScopedCallback&) = delete;

 private:
  Context ctx_;
  uint64_t id_ = 0;
};

}  // namespace tarnwick::base
