// The server against hostile and greedy peers over real loopback sockets: endless chunk
// lines and trailers, odd transfer codings, floods of idle connections, the connection
// cap, and peers that leave while their request is handled.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "httpd/server.h"
#include "httpd_fixture.h"
#include "support/proc_watch.h"

namespace tarnwick::httpd {
namespace {

using namespace std::chrono_literals;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::ThreadCount;
using testsupport::RawSocket;
using testutil::Served;

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
size_t statusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Resets the peak so VmHWM measures from now on.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string chunkedBody(std::string_view body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + std::string(body) + "\r\n";
}

// Sends head, then filler over and over (up to 2 GiB) until the server answers or stops
// reading; returns the answer.
std::string flood(int port, const std::string& head, const std::string& filler) {
  RawSocket raw(port);
  EXPECT_TRUE(raw.connected());
  raw.send(head);
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    const uint64_t total = uint64_t{2} << 30;
    for (uint64_t sent = 0; sent < total && !answered; sent += filler.size()) {
      size_t off = 0;
      while (off < filler.size() && !answered) {
        pollfd p{raw.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::send(raw.fd(), filler.data() + off, filler.size() - off,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;  // the server closed
        off += static_cast<size_t>(n);
      }
    }
  });
  std::string got = raw.read("\r\n\r\n");
  answered = true;
  sender.join();
  return got;
}

TEST(HttpdAbuse, EndlessChunkLineOrTrailersAreRefusedWithinBoundedMemory) {
  std::atomic<int> ran{0};
  Served s({}, [&](const Request&, Response& res) {
    ++ran;
    res.setContent("ok", "text/plain");
  });
  const std::string head =
      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;   // after the head
    std::string filler;  // repeated without end
  };
  const std::vector<Case> cases = {
      {"chunk extension", chunkedBody("hello") + "5;x=", std::string(1 << 20, 'a')},
      {"chunk extension value", "5;x=\"", std::string(1 << 20, 'b')},
      {"trailers", chunkedBody("hello") + "0\r\n", [] {
         std::string t;
         while (t.size() < (1u << 20)) t += "X-Trailer: " + std::string(100, 'c') + "\r\n";
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak();
    const size_t before = statusKiB("VmRSS");
    const std::string got = flood(s.port, head + c.start, c.filler);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.substr(0, 200);
    const size_t grew = statusKiB("VmHWM") - std::min(before, statusKiB("VmHWM"));
    EXPECT_LT(grew, 64u * 1024) << "peak grew by " << grew << " KiB";
  }
  EXPECT_EQ(ran.load(), 0);
  // The server still answers.
  auto r = s.client().Get("/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The limits themselves: a chunk extension up to 4 KiB and trailers up to 64 KiB pass.
TEST(HttpdAbuse, ChunkExtensionAndTrailerLimits) {
  std::atomic<int> ran{0};
  Served s({}, [&](const Request& req, Response& res) {
    ++ran;
    res.setContent(req.body, "text/plain");
  });
  auto trailers = [](size_t size) {
    // "X-T: <v>\r\n" lines, then the empty line, `size` bytes in all.
    std::string t;
    while (t.size() + 1000 + 2 <= size) t += "X-T: " + std::string(1000 - 7, 'v') + "\r\n";
    const size_t rest = size - 2 - t.size();
    if (rest > 0) t += "X-U: " + std::string(rest - 7, 'w') + "\r\n";
    return t + "\r\n";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"extension at the limit", "5;x=" + std::string(4096 - 3, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
      {"extension one over", "5;x=" + std::string(4096 - 2, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"trailers at the limit", chunkedBody("hello") + "0\r\n" + trailers(64 * 1024),
       "HTTP/1.1 200"},
      {"trailers one over", chunkedBody("hello") + "0\r\n" + trailers(64 * 1024 + 1),
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw(s.port);
    raw.send("POST /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
             c.body);
    const std::string got = raw.read();
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got.substr(0, 200);
    if (c.statusLine.ends_with("200")) {
      EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
    }
  }
  EXPECT_EQ(ran.load(), 2);
}

// A body that stops coming is answered 400 at the read limit and the connection closed.
TEST(HttpdAbuse, StalledBodyIsAnswered400AtTheReadLimit) {
  Options o;
  o.readTimeout = 300ms;
  std::atomic<bool> ran{false};
  Served s(o, [&](const Request&, Response&) { ran = true; });
  for (const std::string body : {"Content-Length: 100\r\n\r\n{\"a\":", "Transfer-Encoding: chunked\r\n\r\n64\r\nabc"}) {
    SCOPED_TRACE(body);
    RawSocket raw(s.port);
    raw.send("POST /p HTTP/1.1\r\nHost: h\r\n" + body);
    const std::string got = raw.read();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_TRUE(raw.closed());
  }
  EXPECT_FALSE(ran);
}

// Only "chunked", alone, frames a body; anything else would leave the body to be read as
// the next request.
TEST(HttpdAbuse, TransferCodingOtherThanChunkedIsRefusedAndCloses) {
  std::mutex mu;
  std::vector<std::string> seen;
  Served s({}, [&](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.path + " " + req.body);
    res.setContent("ok", "text/plain");
  });
  struct Case {
    std::string codings;  // header lines
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 200"},
      {"Transfer-Encoding: Chunked\r\n", "HTTP/1.1 200"},
      {"Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501"},
  };
  // The body, if read as a request of its own, would be a GET /smuggled.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    RawSocket raw(s.port);
    raw.send("POST /p HTTP/1.1\r\nHost: h\r\n" + c.codings + "\r\n" + chunkedBody(smuggled) +
             "0\r\n\r\n" + "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string got = raw.read();
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got;
    EXPECT_TRUE(raw.closed());
    std::lock_guard lock(mu);
    if (c.statusLine.ends_with("200")) {
      EXPECT_EQ(seen, (std::vector<std::string>{"/p " + smuggled, "/next "}));
    } else {
      EXPECT_TRUE(seen.empty()) << seen.front();
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
    }
  }
}

// Idle keep-alive connections, connections that never send, and attached streams hold
// no thread, and a request among them is answered at once.
TEST(HttpdAbuse, IdleConnectionsAndStreamsHoldNoThreadNorDelayOthers) {
  Options o;
  o.workers = 2;
  std::mutex mu;
  std::vector<std::shared_ptr<StreamWriter>> streams;
  Served s(o, [&](const Request& req, Response& res) {
    if (req.path == "/stream") {
      res.setAttached("text/event-stream", [&](std::shared_ptr<StreamWriter> w) {
        w->offer("hello\n");
        std::lock_guard lock(mu);
        streams.push_back(std::move(w));
      });
      return;
    }
    res.setContent("ok", "text/plain");
  });
  // Warm the pool and the I/O thread up before counting.
  ASSERT_TRUE(s.client().Get("/warm"));
  const size_t threads = ThreadCount();
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 300; ++i) {
    auto r = std::make_unique<RawSocket>(s.port);
    ASSERT_TRUE(r->connected());
    if (i % 3 == 0) {
      r->send("GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(r->read("ok").ends_with("ok"));
    } else if (i % 3 == 1) {
      r->send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_NE(r->read("hello\n").find("hello\n"), std::string::npos);
    }
    held.push_back(std::move(r));
  }
  EXPECT_EQ(ThreadCount(), threads);
  auto r = s.client().Get("/other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // The streams still carry what is written to them from any thread.
  std::thread feeder([&] {
    std::lock_guard lock(mu);
    for (auto& w : streams) EXPECT_TRUE(w->write("later\n"));
  });
  feeder.join();
  EXPECT_NE(held[1]->read("later\n").find("6\r\nlater\n\r\n"), std::string::npos);
  // The client connections for /warm and /other are closed by the client; the server
  // notices that on its I/O thread, so wait for it rather than read the count at once.
  EXPECT_TRUE(Eventually([&] { return s.server.connections() == 300u; }))
      << s.server.connections();
}

TEST(HttpdAbuse, AtTheCapTheOldestIdleConnectionGivesWay) {
  Options o;
  o.maxConnections = 3;
  Served s(o, [](const Request& req, Response& res) { res.setContent("ok " + req.path, "text/plain"); });
  EXPECT_EQ(s.server.maxConnections(), 3u);
  std::vector<std::unique_ptr<RawSocket>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawSocket>(s.port));
    conns.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(conns.back()->read("ok /" + std::to_string(i)).ends_with("ok /" + std::to_string(i)));
  }
  RawSocket fourth(s.port);
  fourth.send("GET /3 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(fourth.read("ok /3").ends_with("ok /3"));
  // The first, idle longest, was closed; the second still serves.
  EXPECT_EQ(conns[0]->read(), "");
  EXPECT_TRUE(conns[0]->closed());
  conns[1]->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(conns[1]->read("ok /again").ends_with("ok /again"));
}

TEST(HttpdAbuse, AtTheCapWithNoneIdleTheNewConnectionIsClosedAtOnce) {
  Options o;
  o.maxConnections = 2;
  o.workers = 2;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  Served s(o, [&](const Request&, Response& res) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.setContent("done", "text/plain");
  });
  RawSocket a(s.port), b(s.port);
  a.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  b.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered == 2; }));
  }
  RawSocket c(s.port);
  c.send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read(), "");
  EXPECT_TRUE(c.closed());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(a.read("done").ends_with("done"));
  EXPECT_TRUE(b.read("done").ends_with("done"));
}

// A request's context ends when its peer leaves, or when the server cuts it at shutdown.
TEST(HttpdAbuse, RequestContextEndsWithThePeerOrTheCut) {
  for (const bool byShutdown : {false, true}) {
    SCOPED_TRACE(byShutdown ? "shutdown" : "peer closed");
    std::promise<void> entered;
    std::promise<bool> ended;
    Served s({}, [&](const Request& req, Response& res) {
      entered.set_value();
      ended.set_value(req.ctx.WaitFor(20s));
      res.setContent("late", "text/plain");
    });
    RawSocket raw(s.port);
    raw.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    auto endedF = ended.get_future();
    std::future<bool> stopped;
    if (byShutdown) {
      stopped = std::async(std::launch::async, [&] { return s.server.Shutdown(0ms); });
    } else {
      raw.close();
    }
    ASSERT_EQ(endedF.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(endedF.get());
    if (byShutdown) {
      EXPECT_FALSE(stopped.get());
    }
  }
}

// Shutdown ends an attached stream properly (last chunk) and runs its end callbacks; a
// peer that leaves ends it too.
TEST(HttpdAbuse, AttachedStreamEndsWithThePeerOrTheServer) {
  for (const bool byShutdown : {false, true}) {
    SCOPED_TRACE(byShutdown ? "shutdown" : "peer closed");
    std::promise<void> over;
    Options o;
    Served s(o, [&](const Request&, Response& res) {
      res.heartbeatPeriod = 20ms;
      res.heartbeat = "beat\n";
      res.setAttached("text/plain", [&](std::shared_ptr<StreamWriter> w) {
        w->offer("first\n");
        w->onEnd([&] { over.set_value(); });
      });
    });
    RawSocket raw(s.port);
    raw.send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string got = raw.read("5\r\nbeat\n\r\n5\r\nbeat\n\r\n");
    EXPECT_NE(got.find("6\r\nfirst\n\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("5\r\nbeat\n\r\n5\r\nbeat\n\r\n"), std::string::npos) << got;
    if (byShutdown) {
      EXPECT_TRUE(s.server.Shutdown(20s));
      EXPECT_TRUE(raw.read().ends_with("0\r\n\r\n"));
    } else {
      raw.close();
    }
    EXPECT_EQ(over.get_future().wait_for(20s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace tarnwick::httpd
