// Channel<T>: a queue between threads with Go's semantics: capacity 0 is a rendezvous
// (a send completes only when a receiver takes the value), capacity N buffers N values.
// Sends and receives also end when their context ends, so no thread stays blocked at exit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::base {

/// The error of a send on a closed channel.
const Error& ErrChannelClosed();  // "send on closed channel"

/// A handle on a shared channel; copies refer to the same channel. Thread-safe.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  /// Sends v. Blocks until a receiver took it (capacity 0) or there is room. Fails with
  /// the context's error when ctx ends first, or ErrChannelClosed() when the channel is
  /// (or gets) closed before the value was taken.
  Status Send(const Context& ctx, T v) {
    auto s = s_;
    ScopedCallback wake(ctx, [s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    if (s->cap > 0) {
      s->cv.wait(lock, [&] { return s->closed || ctx.Done() || s->items.size() < s->cap; });
      if (s->closed) return Fail(ErrChannelClosed());
      if (s->items.size() >= s->cap) return Fail(ctx.Err());
      s->items.push_back({s->nextSeq++, std::move(v)});
      s->cv.notify_all();
      return {};
    }
    uint64_t seq = s->nextSeq++;
    s->items.push_back({seq, std::move(v)});
    s->cv.notify_all();
    s->cv.wait(lock, [&] { return s->taken(seq) || s->closed || ctx.Done(); });
    if (s->taken(seq)) return {};
    s->remove(seq);
    s->cv.notify_all();
    return Fail(s->closed ? ErrChannelClosed() : ctx.Err());
  }

  /// Sends without blocking when possible: true when the value was queued (buffered
  /// channels only; a rendezvous channel never accepts a value without a receiver).
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->cap == 0 || s_->items.size() >= s_->cap) return false;
    s_->items.push_back({s_->nextSeq++, std::move(v)});
    s_->cv.notify_all();
    return true;
  }

  /// Receives the next value. An empty optional means the channel is closed and drained;
  /// the error side carries the context's error when ctx ended first.
  std::expected<std::optional<T>, Error> Recv(const Context& ctx) {
    auto s = s_;
    ScopedCallback wake(ctx, [s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return !s->items.empty() || s->closed || ctx.Done(); });
    if (!s->items.empty()) return std::optional<T>(s->pop());
    if (s->closed) return std::optional<T>();
    return Fail(ctx.Err());
  }

  /// Receives without waiting: a value when one is ready.
  std::optional<T> TryRecv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return s_->pop();
  }

  /// Closes the channel: pending and later receives drain what is buffered and then see
  /// the close; blocked and later sends fail. Closing twice is harmless.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  size_t Size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  struct Item {
    uint64_t seq;
    T value;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    size_t cap = 0;
    bool closed = false;
    uint64_t nextSeq = 1;
    uint64_t lastTaken = 0;  // values leave in sequence order, so this marks what was taken

    bool taken(uint64_t seq) const { return lastTaken >= seq; }
    T pop() {
      Item it = std::move(items.front());
      items.pop_front();
      lastTaken = it.seq;
      cv.notify_all();
      return std::move(it.value);
    }
    void remove(uint64_t seq) {
      for (auto i = items.begin(); i != items.end(); ++i) {
        if (i->seq == seq) {
          items.erase(i);
          return;
        }
      }
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarnwick::base
