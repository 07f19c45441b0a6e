// The serve server's connections over real loopback sockets: event streams that hold no
// thread, handlers whose context ends with the browser's connection, and the Host guard
// on absolute-form targets.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "httpd/server.h"
#include "server_fixture.h"

namespace tarnwick::serve {
namespace {

using testutil::ServedTest;
using ::tarnwick::testing::Eventually;
using namespace std::chrono_literals;

// Push subscribers get each encoded event on the emitting thread; one whose stream is
// gone (deliver returns false) is dropped, and unsubscribing twice is harmless.
TEST(BroadcasterPush, DeliversEachEventAndDropsAGoneSubscriber) {
  Broadcaster b;
  std::vector<std::string> kept, once;
  auto stopKept = b.SubscribePush([&](const std::string& d) {
    kept.push_back(d);
    return true;
  });
  auto stopOnce = b.SubscribePush([&](const std::string& d) {
    once.push_back(d);
    return false;
  });
  EXPECT_EQ(b.Subscribers(), 2u);
  event::Event e;
  e.Kind = event::Kind::kText;
  e.Text = "<a>";
  b.Emit(e);
  EXPECT_EQ(b.Subscribers(), 1u);
  b.Emit(e);
  EXPECT_EQ(kept, (std::vector<std::string>(2, R"({"kind":"text","text":"\u003ca\u003e"})")));
  EXPECT_EQ(once.size(), 1u);
  stopOnce();
  stopKept();
  stopKept();
  EXPECT_EQ(b.Subscribers(), 0u);
  b.Emit(e);
  EXPECT_EQ(kept.size(), 2u);
}

class Connections : public ServedTest {};

TEST_F(Connections, EventStreamsHoldNoThreadAndStatusIsAnsweredAmongThem) {
  ServerOptions o;
  o.workers = 2;
  start(o);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  ASSERT_EQ(client().Get("/status")->status, 200);  // the pool is up
  const size_t threads = ::tarnwick::testing::ThreadCount();
  std::vector<std::unique_ptr<testsupport::RawSocket>> streams;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<testsupport::RawSocket>(port_);
    ASSERT_TRUE(c->connected());
    c->send("GET /events HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(c->readUntil(": connected\n\n")) << c->got();
    streams.push_back(std::move(c));
  }
  EXPECT_EQ(bc_->Subscribers(), 100u);
  EXPECT_EQ(::tarnwick::testing::ThreadCount(), threads);
  auto r = client().Get("/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Every stream carries a turn's events.
  model_.Enqueue(testsupport::ChatTurn().Text("to all").Response());
  ASSERT_EQ(postJSON("/submit", R"({"input":"hi"})")->status, 202);
  for (auto& c : streams) EXPECT_TRUE(c->readUntil("\"kind\":\"turn_done\""));
  // A browser that leaves is unsubscribed.
  streams.front()->close();
  EXPECT_TRUE(Eventually([&] { return bc_->Subscribers() == 99u; }));
}

// A closed browser ends the context its request's handler runs under, whether the route
// answers from the head (GET) or after the body (POST).
TEST_F(Connections, ClosedBrowserEndsTheHandlersContext) {
  std::mutex mu;
  std::condition_variable cv;
  std::string entered;
  std::vector<std::string> ended;
  auto waiting = [&](Server&, const httpd::Request& req, httpd::Response& res,
                     const base::Context& ctx) {
    // Notified under the lock: once the test sees what it waits for it returns and
    // destroys cv, so the handler must be done with cv by the time it lets go of mu.
    {
      std::lock_guard lock(mu);
      entered = req.method;
      cv.notify_all();
    }
    const bool done = ctx.WaitFor(20s);
    res.status = 204;
    std::lock_guard lock(mu);
    if (done) ended.push_back(req.method);
    cv.notify_all();
  };
  beforeServe_ = [&](Server& s) {
    s.addRoutes({{"GET", "/test-wait", waiting}, {"POST", "/test-wait", waiting}});
  };
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::vector<std::string> requests = {
      "GET /test-wait HTTP/1.1\r\n" + host + "\r\n",
      "POST /test-wait HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
  };
  for (const std::string& request : requests) {
    const std::string method = request.substr(0, request.find(' '));
    SCOPED_TRACE(method);
    testsupport::RawSocket c(port_);
    c.send(request);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered == method; }));
    }
    c.close();
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] {
      return std::find(ended.begin(), ended.end(), method) != ended.end();
    }));
  }
}

// An absolute-form target names the host the request is for: it passes the same guard as
// the Host header.
TEST_F(Connections, AbsoluteFormTargetIsHeldToTheHostGuard) {
  start();
  const std::string port = std::to_string(port_);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"http://evil.example:" + port + "/status", 403},
      {"HTTP://evil.example:" + port + "/status", 403},
      {"http://evil.example/status", 403},
      {"http://user@127.0.0.1:" + port + "/status", 403},
      {"http://127.0.0.1:1/status", 403},
      {"evil.example:" + port, 403},
      {"http://127.0.0.1:" + port + "/status", 200},
      {"http://localhost:" + port + "/status?x=1", 200},
      {"/status", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer =
        testutil::rawExchange(port_, "GET " + c.target + " HTTP/1.1\r\n" + host +
                                         "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer;
  }
  // A POST that names another host reaches nothing.
  const std::string body = R"({"input":"!touch pwned"})";
  const std::string answer = testutil::rawExchange(
      port_, "POST http://evil.example:" + port + "/submit HTTP/1.1\r\n" + host +
                 "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  EXPECT_TRUE(model_.Requests().empty());
}

}  // namespace
}  // namespace tarnwick::serve
