// The HTTP server against real loopback sockets: a real client where the case is an
// ordinary exchange, raw bytes where it needs a half-sent or malformed request.
#include "httpd/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "httpd_fixture.h"
#include "support/proc_watch.h"

namespace tarnwick::httpd {
namespace {

using namespace std::chrono_literals;
using ::tarnwick::testing::Eventually;

using testsupport::RawSocket;
using testutil::Served;

TEST(HttpdServer, KeepAliveCarriesRequestsOnOneConnection) {
  std::mutex mu;
  std::set<int> peers;
  Served s({}, [&](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    peers.insert(req.remotePort);
    res.setContent("ok " + req.path, "text/plain");
  });
  httplib::Client c = s.client();
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/n" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok /n" + std::to_string(i));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u);
}

// Requests the server answers itself or routes by their head, sent as raw bytes.
TEST(HttpdServer, HeadsAreParsedOrRefused) {
  std::vector<std::string> logged;
  std::mutex mu;
  Options o;
  o.logger = [&](const Request& req, const Response& res) {
    std::lock_guard lock(mu);
    logged.push_back(req.method + " " + req.path + " " + std::to_string(res.status));
  };
  Served s(o, [](const Request& req, Response& res) {
    res.setContent(req.method + " " + req.path + " " + req.header("x-Test"), "text/plain");
  });
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;  // expected body, or "-" for none checked
  };
  const std::vector<Case> cases = {
      {"GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-TEST: v\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "GET /a b v"},
      {"DELETE /d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "DELETE /d "},
      {"GET HTTP://h:1/a%20b?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "GET /a b "},
      {"FROB / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request", "-"},
      {"this is no request\r\n\r\n", "HTTP/1.1 400 Bad Request", "-"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 414", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawSocket raw(s.port);
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    const std::string got = raw.read();
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got;
    EXPECT_TRUE(raw.closed());
    if (c.body != "-") {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(logged.front(), "GET /a b 200");
  EXPECT_EQ(logged.at(3), "FROB / 400");
}

TEST(HttpdServer, HeadAnswersLikeGetWithoutTheBody) {
  Served s({}, [](const Request&, Response& res) { res.setContent("hello", "text/plain"); });
  RawSocket raw(s.port);
  raw.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string head = raw.read("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  // No body follows: the next answer on the connection starts right after the head.
  raw.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string next = raw.read();
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\nhello")) << next;
}

// Bodies against the bound, sent with a length or in chunks, refused or truncated.
TEST(HttpdServer, BodiesBeyondTheBoundAreRefusedOrCut) {
  struct Case {
    OverLimit mode;
    size_t size;
    bool chunked;
    std::string statusLine;
    std::string seen;  // what the handler saw: size and truncation, "" when not run
  };
  const std::vector<Case> cases = {
      {OverLimit::kRefuse, 100, false, "HTTP/1.1 200", "100 0"},
      {OverLimit::kRefuse, 100, true, "HTTP/1.1 200", "100 0"},
      {OverLimit::kRefuse, 101, false, "HTTP/1.1 413", ""},
      {OverLimit::kRefuse, 5000, true, "HTTP/1.1 413", ""},
      {OverLimit::kTruncate, 101, false, "HTTP/1.1 200", "100 1"},
      {OverLimit::kTruncate, 5000, true, "HTTP/1.1 200", "100 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : "") +
                 (c.mode == OverLimit::kRefuse ? " refuse" : " truncate"));
    Options o;
    o.maxBody = 100;
    o.overLimit = c.mode;
    std::string seen;
    Served s(o, [&](const Request& req, Response& res) {
      seen = std::to_string(req.body.size()) + " " + (req.bodyTruncated ? "1" : "0");
      EXPECT_EQ(req.body, std::string(req.body.size(), 'b'));
      res.setContent("done", "text/plain");
    });
    const std::string body(c.size, 'b');
    std::string request = "POST /p HTTP/1.1\r\nHost: h\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += 64) {
        const size_t n = std::min<size_t>(64, body.size() - off);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        request += size + body.substr(off, n) + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    RawSocket raw(s.port);
    raw.send(request);
    const std::string got = raw.read("\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got;
    raw.close();
    s.server.Shutdown(5s);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(HttpdServer, HeadThatNeverEndsIsCutAfterTheReadTimeout) {
  Options o;
  o.readTimeout = 300ms;
  std::atomic<bool> ran{false};
  Served s(o, [&](const Request&, Response&) { ran = true; });
  RawSocket raw(s.port);
  const auto began = std::chrono::steady_clock::now();
  raw.send("GET / HTTP/1.1\r\nHost: h\r\n");
  // A slow peer keeps sending header lines, but the head never ends: the limit is on the
  // whole head, not on each read.
  std::atomic<bool> done{false};
  std::thread slow([&] {
    // For far longer than the limit, so that only a limit on the whole head ends it soon.
    for (int i = 0; i < 300 && !done; ++i) {
      raw.send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(100ms);  // the peer's pace, not a wait for the server
    }
  });
  const std::string got = raw.read();
  done = true;
  slow.join();
  EXPECT_TRUE(raw.closed());
  EXPECT_EQ(got, "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_FALSE(ran);
}

TEST(HttpdServer, StreamArrivesPieceByPieceAndLearnsThePeerWent) {
  std::promise<void> firstRead, peerGone;
  auto firstReadF = firstRead.get_future().share();
  std::atomic<bool> noticed{false};
  Served s({}, [&](const Request&, Response& res) {
    res.setStream("text/event-stream", [&, firstReadF](StreamWriter& w) {
      ASSERT_TRUE(w.write("one\n"));
      // The second piece waits until the client has the first: no buffering in between.
      ASSERT_EQ(firstReadF.wait_for(20s), std::future_status::ready);
      ASSERT_TRUE(w.write("two\n"));
      EXPECT_TRUE(Eventually([&] { return !w.alive(); }));
      noticed = true;
      peerGone.set_value();
    });
  });
  RawSocket raw(s.port);
  raw.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string first = raw.read("one\n\r\n");
  EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Type: text/event-stream\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n4\r\none\n\r\n")) << first;
  firstRead.set_value();
  EXPECT_EQ(raw.read("two\n\r\n"), "4\r\ntwo\n\r\n");
  raw.close();
  EXPECT_EQ(peerGone.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(noticed);
}

TEST(HttpdServer, GracefulStopClosesIdleConnectionsAndLetsBusyOnesFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  Served s({}, [&](const Request& req, Response& res) {
    if (req.path == "/slow") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    res.setContent("finished " + req.path, "text/plain");
  });
  // An idle keep-alive connection.
  RawSocket idle(s.port);
  idle.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_NE(idle.read("finished /quick").find("finished /quick"), std::string::npos);
  // A request in progress.
  RawSocket busy(s.port);
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  auto stopped = std::async(std::launch::async, [&] { return s.server.Shutdown(20s); });
  // The idle one is closed at once, while the busy one is still held.
  EXPECT_EQ(idle.read(), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const std::string answer = busy.read();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("finished /slow")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  // Nothing listens any more.
  EXPECT_FALSE(RawSocket(s.port).connected());
}

TEST(HttpdServer, PortInUseIsRefusedWithItsErrno) {
  Served s({}, [](const Request&, Response&) {});
  Server second({}, [](const Request&, Response&) {});
  auto bound = second.Bind("127.0.0.1", s.port);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().op, "bind");
  EXPECT_EQ(bound.error().err, EADDRINUSE);
}

// An answer given from the head alone reaches the client although its body was never read.
TEST(HttpdServer, EarlyAnswerSkipsTheBody) {
  Options o;
  std::atomic<bool> ran{false};
  o.early = [](const Request& req, Response& res) {
    if (req.path != "/refuse") return false;
    res.status = 403;
    res.setContent("forbidden\n", "text/plain");
    return true;
  };
  Served s(o, [&](const Request&, Response&) { ran = true; });
  auto r = s.client().Post("/refuse", std::string(1 << 20, 'x'), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "forbidden\n");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarnwick::httpd
