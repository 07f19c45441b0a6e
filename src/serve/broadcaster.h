// The serve mode's event sink: every event is encoded once and offered to each open
// event stream's queue without waiting, so a slow browser never holds back a turn.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "event/event.h"

namespace tarnwick::serve {

/// Encoded events waiting for one stream.
using EventQueue = base::Channel<std::string>;

inline constexpr size_t kSubscriberQueueSize = 64;

/// A subscription: the stream's queue and the function that ends it (safe to call more
/// than once). The broadcaster must outlive its subscriptions.
struct Subscription {
  EventQueue queue;
  std::function<void()> unsubscribe;
};

/// Shared by the server and every controller it builds; lives as long as the command.
/// Emit may run on any thread; mu_ guards only the set of queues.
class Broadcaster final : public event::Sink {
 public:
  void Emit(const event::Event& e) override;
  Subscription Subscribe();
  /// A subscriber fed by Emit itself, on the emitting thread and under the broadcaster's
  /// lock: deliver gets each encoded event, must not block, and returns false once its
  /// stream is gone (it is then dropped). Returns the function that ends the subscription
  /// (safe to call more than once, also after the broadcaster dropped it).
  std::function<void()> SubscribePush(std::function<bool(const std::string&)> deliver);

  /// Number of events encoded so far (one per Emit, whatever the subscribers).
  uint64_t Encoded() const { return encoded_.load(std::memory_order_relaxed); }
  size_t Subscribers() const;

 private:
  struct Entry {
    uint64_t id;
    EventQueue queue;
  };
  struct PushEntry {
    uint64_t id;
    std::function<bool(const std::string&)> deliver;
  };
  mutable std::mutex mu_;
  std::vector<Entry> subs_;
  std::vector<PushEntry> pushed_;
  uint64_t nextId_ = 1;
  std::atomic<uint64_t> encoded_{0};
};

std::shared_ptr<Broadcaster> NewBroadcaster();

/// The response headers of an event stream, in order.
const std::vector<std::pair<std::string, std::string>>& EventStreamHeaders();

/// How one event stream is run; the periods are settable so tests need not wait 15 s.
struct StreamOptions {
  std::chrono::steady_clock::duration pingPeriod = std::chrono::seconds(15);
  /// Longest single wait before the client and the closing flag are looked at again.
  std::chrono::steady_clock::duration checkPeriod = std::chrono::milliseconds(200);
  /// Set by the server when it shuts down; may be null.
  const std::atomic<bool>* closing = nullptr;
};

/// The transport of one stream. write returns false once the client is gone; alive
/// reports whether the connection can still take bytes.
struct StreamIO {
  std::function<bool(std::string_view)> write;
  std::function<bool()> alive;
};

/// Runs one event stream to its end: ": connected", then each queued event as a
/// "data: " line and ": ping" at every ping period, until the client goes or the closing
/// flag is set. Subscribes on entry and unsubscribes on return.
void RunEventStream(Broadcaster& b, const StreamOptions& opt, const StreamIO& io);

}  // namespace tarnwick::serve
