/*
 * Fans encoded events out to two kinds of listener: queue subscribers, each with a bounded
 * EventQueue, and push callbacks. Both lists share mu_ and take their ids from nextId_.
 * RunEventStream subscribes, pumps the queue to one client as an event stream with ": ping"
 * comments, then unsubscribes. Emit encodes each event once, outside the lock, and hands the same
 * text to every listener.
 */
#include "serve/broadcaster.h"

#include <algorithm>
#include <exception>

#include "base/context.h"
#include "serve/wire.h"

namespace tarnwick::serve {

void Broadcaster::Emit(const event::Event& e) {
  std::string data;
  try {
    data = EncodeWire(toWire(e));
  } catch (const std::exception&) {
    return;  // an event that cannot be encoded is dropped for everyone
  }
  // Counted only once encoding succeeded, before any delivery.
  encoded_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  for (auto& s : subs_) s.queue.TrySend(data);  // a full queue loses this event only
  // A push callback returning false is dropped from the list. Callbacks run while mu_ is held, in
  // subscription order.
  std::erase_if(pushed_, [&](const PushEntry& p) { return !p.deliver(data); });
}

std::function<void()> Broadcaster::SubscribePush(std::function<bool(const std::string&)> deliver) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    pushed_.push_back({id, std::move(deliver)});
  }
  // Removes by id, so a second call finds nothing and does nothing.
  return [this, id] {
    std::lock_guard lock(mu_);
    std::erase_if(pushed_, [id](const PushEntry& p) { return p.id == id; });
  };
}

Subscription Broadcaster::Subscribe() {
  EventQueue q(kSubscriberQueueSize);
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    subs_.push_back({id, q});
  }
  auto unsubscribe = [this, id] {
    std::lock_guard lock(mu_);
    auto it = std::find_if(subs_.begin(), subs_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == subs_.end()) return;
    // Closing the queue makes a pump blocked in Recv return, which ends its stream.
    it->queue.Close();
    subs_.erase(it);
  };
  return {q, unsubscribe};
}

size_t Broadcaster::Subscribers() const {
  std::lock_guard lock(mu_);
  // Queue and push subscribers are counted together.
  return subs_.size() + pushed_.size();
}

std::shared_ptr<Broadcaster> NewBroadcaster() { return std::make_shared<Broadcaster>(); }

const std::vector<std::pair<std::string, std::string>>& EventStreamHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/event-stream"},
      {"Cache-Control", "no-cache"},
      {"Connection", "keep-alive"},
  };
  return headers;
}

namespace {

bool stopped(const StreamOptions& opt, const StreamIO& io) {
  // The shared closing flag and the client's liveness check are both optional.
  if (opt.closing && opt.closing->load()) return true;
  return io.alive && !io.alive();
}

// Writes the stream until the client goes, the flag is set or the queue is closed.
void pump(EventQueue& q, const StreamOptions& opt, const StreamIO& io) {
  using Clock = std::chrono::steady_clock;
  if (!io.write(": connected\n\n")) return;
  Clock::time_point nextPing = Clock::now() + opt.pingPeriod;
  while (!stopped(opt, io)) {
    Clock::time_point now = Clock::now();
    if (now >= nextPing) {
      if (!io.write(": ping\n\n")) return;
      nextPing = now + opt.pingPeriod;
      continue;
    }
    // The wait ends at the next ping or the next check, whichever is sooner. With a 15 s ping
    // period and a 1 s check period, it waits at most 1 s.
    auto [ctx, cancel] =
        base::WithDeadline(base::Context::Background(), std::min(nextPing, now + opt.checkPeriod));
    auto got = q.Recv(ctx);
    cancel();
    // An empty result means the wait timed out. An empty inner value means the queue was closed.
    if (!got) continue;  // the wait ran out: look at the client, flag and ticker again
    if (!*got) return;   // the queue was closed
    std::string line;
    line.reserve(got->value().size() + 8);
    line.append("data: ").append(got->value()).append("\n\n");
    if (!io.write(line)) return;
  }
}

}  // namespace

void RunEventStream(Broadcaster& b, const StreamOptions& opt, const StreamIO& io) {
  Subscription sub = b.Subscribe();
  pump(sub.queue, opt, io);
  // Runs however pump returned: client gone, flag set, write failed or queue closed.
  sub.unsubscribe();
}

}  // namespace tarnwick::serve
