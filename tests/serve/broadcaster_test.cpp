/*
 * Tests the Broadcaster and RunEventStream. Emit encodes each event to JSON once and offers the
 * text to every subscriber's bounded queue; when a queue is full it drops that event rather than
 * wait. RunEventStream subscribes and writes ": connected". It then writes data frames and pings,
 * and returns when the closing flag is set, the client is gone or a write fails, leaving no
 * subscriber behind. Stream tests run it on a jthread with a Recorder as writer, and SocketStream
 * serves it through httplib to a raw loopback socket.
 */
#include "serve/broadcaster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::serve {
namespace {

using namespace std::chrono_literals;

event::Event textEvent(std::string text) {
  event::Event e;
  e.Kind = event::Kind::kText;
  e.Text = std::move(text);
  return e;
}

std::string dataLine(const std::string& text) {
  return "data: {\"kind\":\"text\",\"text\":\"" + text + "\"}\n\n";
}

TEST(Broadcaster, EmitWithoutSubscribersEncodesOnceAndReturns) {
  Broadcaster b;
  b.Emit(textEvent("a"));
  EXPECT_EQ(b.Encoded(), 1u);
  EXPECT_EQ(b.Subscribers(), 0u);
}

TEST(Broadcaster, EncodesOnceWhateverTheSubscribers) {
  Broadcaster b;
  auto s1 = b.Subscribe();
  auto s2 = b.Subscribe();
  b.Emit(textEvent("x"));
  EXPECT_EQ(b.Encoded(), 1u);
  EXPECT_EQ(s1.queue.TryRecv(), std::optional<std::string>(R"({"kind":"text","text":"x"})"));
  EXPECT_EQ(s2.queue.TryRecv(), std::optional<std::string>(R"({"kind":"text","text":"x"})"));
}

// With 100 emits and nothing drained, stalled keeps events 0 to kSubscriberQueueSize-1 and drops
// each later one. The reader, drained after every emit, still sees all 100 in order.
TEST(Broadcaster, FullQueueDropsNewestWhileAnotherSubscriberGetsAll) {
  Broadcaster b;
  auto stalled = b.Subscribe();
  auto reader = b.Subscribe();
  for (int i = 0; i < 100; ++i) {
    b.Emit(textEvent(std::to_string(i)));  // must not wait on the stalled queue
    auto got = reader.queue.TryRecv();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, R"({"kind":"text","text":")" + std::to_string(i) + "\"}");
  }
  ASSERT_EQ(stalled.queue.Size(), kSubscriberQueueSize);
  for (size_t i = 0; i < kSubscriberQueueSize; ++i) {
    EXPECT_EQ(*stalled.queue.TryRecv(), R"({"kind":"text","text":")" + std::to_string(i) + "\"}");
  }
  // Once drained, the stalled subscriber gets later events again.
  b.Emit(textEvent("late"));
  EXPECT_EQ(*stalled.queue.TryRecv(), R"({"kind":"text","text":"late"})");
}

// The first unsubscribe closes s1's queue and drops the count from 2 to 1. The second leaves the
// count at 1 and s2 open, and later emits never reach s1.
TEST(Broadcaster, SecondUnsubscribeIsHarmless) {
  Broadcaster b;
  auto s1 = b.Subscribe();
  auto s2 = b.Subscribe();
  s1.unsubscribe();
  EXPECT_TRUE(s1.queue.Closed());
  EXPECT_EQ(b.Subscribers(), 1u);
  s1.unsubscribe();
  EXPECT_EQ(b.Subscribers(), 1u);
  EXPECT_FALSE(s2.queue.Closed());
  b.Emit(textEvent("after"));
  EXPECT_EQ(s1.queue.Size(), 0u);
  EXPECT_EQ(*s2.queue.TryRecv(), R"({"kind":"text","text":"after"})");
}

TEST(EventStream, HeadersAreTheStreamingThree) {
  const auto& h = EventStreamHeaders();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Content-Type", "text/event-stream"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"Connection", "keep-alive"}));
}

// Collects what a stream writes and lets the test wait for a text to appear.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;

  // Returns true so RunEventStream keeps going; notify wakes any waitFor checking for new text.
  bool write(std::string_view s) {
    std::lock_guard lock(mu);
    out.append(s);
    cv.notify_all();
    return true;
  }
  // Counts overlapping matches, since each search restarts one past the last hit, and returns
  // false if times matches don't appear within 30s.
  bool waitFor(const std::string& needle, int times = 1) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] {
      int n = 0;
      for (size_t p = out.find(needle); p != std::string::npos; p = out.find(needle, p + 1)) ++n;
      return n >= times;
    });
  }
  std::string text() {
    std::lock_guard lock(mu);
    return out;
  }
};

// Busy-waits with yield for up to 10s; returns false once that bound passes with ok still false.
bool waitUntil(const std::function<bool()>& ok) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(EventStream, ConnectedThenEventsAtOnceAndEndsOnClosingFlag) {
  Broadcaster b;
  // Emitted before the stream subscribes, so the expected output below has no "before" frame.
  b.Emit(textEvent("before"));  // nothing is replayed
  Recorder rec;
  std::atomic<bool> closing{false};
  // Both periods are far longer than the test's bound, so an event must leave because it
  // was offered, not because some wait ran out.
  StreamOptions opt{.pingPeriod = 60s, .checkPeriod = 60s, .closing = &closing};
  std::jthread stream([&] {
    RunEventStream(b, opt, {[&](std::string_view s) { return rec.write(s); }, nullptr});
  });
  // Emitting before the stream has subscribed would lose the events, so the test waits for the
  // subscriber first.
  ASSERT_TRUE(waitUntil([&] { return b.Subscribers() == 1; }));
  b.Emit(textEvent("one"));
  b.Emit(textEvent("<two>"));
  ASSERT_TRUE(rec.waitFor("\\u003ctwo\\u003e"));
  EXPECT_EQ(rec.text(), ": connected\n\n" + dataLine("one") + dataLine("\\u003ctwo\\u003e"));
  closing = true;
  // The flag alone is looked at on the next wake; an event offered now wakes the stream.
  b.Emit(textEvent("wake"));
  stream.join();
  EXPECT_EQ(b.Subscribers(), 0u);
}

TEST(EventStream, PingsAtTheInjectedPeriod) {
  Broadcaster b;
  Recorder rec;
  std::atomic<bool> closing{false};
  // A 5ms check period lets the stream notice the flag soon after it is set; three pings at 20ms
  // show pings repeat.
  StreamOptions opt{.pingPeriod = 20ms, .checkPeriod = 5ms, .closing = &closing};
  std::jthread stream([&] {
    RunEventStream(b, opt, {[&](std::string_view s) { return rec.write(s); }, nullptr});
  });
  ASSERT_TRUE(rec.waitFor(": ping\n\n", 3));
  // rfind from position 0 only matches at the start, so this checks that ": connected" came before
  // any ping.
  EXPECT_EQ(rec.text().rfind(": connected\n\n", 0), 0u);
  closing = true;
  stream.join();
  EXPECT_EQ(b.Subscribers(), 0u);
}

TEST(EventStream, EndsWhenTheClientGoes) {
  Broadcaster b;
  std::atomic<bool> alive{true};
  Recorder rec;
  // With no closing flag, only the alive callback can end the stream, polled every 5ms.
  StreamOptions opt{.pingPeriod = 60s, .checkPeriod = 5ms, .closing = nullptr};
  std::jthread stream([&] {
    RunEventStream(
        b, opt, {[&](std::string_view s) { return rec.write(s); }, [&] { return alive.load(); }});
  });
  ASSERT_TRUE(rec.waitFor(": connected\n\n"));
  alive = false;
  stream.join();
  EXPECT_EQ(b.Subscribers(), 0u);
}

TEST(EventStream, FailedWriteEndsTheStream) {
  Broadcaster b;
  std::atomic<int> writes{0};
  StreamOptions opt{.pingPeriod = 60s, .checkPeriod = 60s, .closing = nullptr};
  std::jthread stream([&] {
    // The writer succeeds only on its first call, the ": connected" line. The frame for "x" is the
    // second call and fails, so the stream returns after exactly two writes.
    RunEventStream(b, opt, {[&](std::string_view) { return ++writes == 1; }, nullptr});
  });
  ASSERT_TRUE(waitUntil([&] { return writes.load() == 1; }));
  b.Emit(textEvent("x"));
  stream.join();
  EXPECT_EQ(writes.load(), 2);
  EXPECT_EQ(b.Subscribers(), 0u);
}

// Over a real socket: the stream as a browser reads it.
class SocketStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each /events response blocks a pool thread inside RunEventStream for as long as the
    // connection lasts.
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      for (const auto& [k, v] : EventStreamHeaders()) {
        // Content-Type is left out here because set_chunked_content_provider is given it below;
        // setting it here too would send the header twice.
        if (k != "Content-Type") res.set_header(k, v);
      }
      res.set_chunked_content_provider(
          "text/event-stream", [this](size_t, httplib::DataSink& sink) {
            StreamOptions opt{.pingPeriod = pingPeriod_, .checkPeriod = 10ms, .closing = &closing_};
            // The sink's write result is the stream's write result, and is_writable serves as the
            // alive check, so a closed socket ends the stream.
            RunEventStream(b_, opt,
                           {[&](std::string_view s) { return sink.write(s.data(), s.size()); },
                            [&] { return sink.is_writable(); }});
            // Ends the chunked response once RunEventStream returns.
            sink.done();
            return true;
          });
    });
    // Port 0 on failure, which the assertion below catches before listening starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  // Setting closing_ first lets open streams return within their 10ms check period, so stop()
  // isn't left waiting on a blocked provider. The jthread member joins when the fixture is
  // destroyed.
  void TearDown() override {
    closing_ = true;
    server_.stop();
  }

  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL keeps a send on a reset connection from raising SIGPIPE.
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    return fd;
  }
  // Reads until needle has arrived, within a generous bound.
  static bool readUntil(int fd, std::string& got, const std::string& needle) {
    // Each poll waits only for the time left before the 10s deadline; a timeout, read error or EOF
    // returns false with what arrived so far in got.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (got.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  Broadcaster b_;
  std::atomic<bool> closing_{false};
  std::chrono::steady_clock::duration pingPeriod_ = 60s;
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(SocketStream, BrowserSeesHeadersConnectedAndEvents) {
  int fd = connect();
  std::string got;
  ASSERT_TRUE(readUntil(fd, got, ": connected\n\n")) << got;
  // The response head is everything before the first blank line; event frames follow in the
  // chunked body.
  std::string head = got.substr(0, got.find("\r\n\r\n"));
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: keep-alive"), std::string::npos) << head;
  ASSERT_TRUE(waitUntil([&] { return b_.Subscribers() == 1; }));
  b_.Emit(textEvent("hello & bye"));
  ASSERT_TRUE(readUntil(fd, got, dataLine("hello \\u0026 bye"))) << got;
  ::close(fd);
}

TEST_F(SocketStream, ClientGoingAwayRemovesItsQueue) {
  pingPeriod_ = 10ms;  // writes notice the closed connection
  int fd = connect();
  std::string got;
  ASSERT_TRUE(readUntil(fd, got, ": ping\n\n")) << got;
  ASSERT_EQ(b_.Subscribers(), 1u);
  ::close(fd);
  // After close, the next 10ms ping write fails or the sink reports it is no longer writable, so
  // the stream returns and unsubscribes.
  EXPECT_TRUE(waitUntil([&] { return b_.Subscribers() == 0; }));
}

}  // namespace
}  // namespace tarnwick::serve
