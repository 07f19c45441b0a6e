// Sending with retries against a hostile server on loopback: answers that break the
// protocol are not retried, and error bodies that never end are read within bounds.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "platform/http.h"
#include "provider/provider.h"
#include "provider/retry.h"
#include "support/hostile_server.h"

namespace tarnwick::provider {
namespace hostile_retry {
namespace {

using namespace std::chrono_literals;
using testsupport::HostileConn;
using testsupport::HostileServer;
using testsupport::RawHead;

constexpr auto kBound = 90s;

struct Sent {
  std::mutex mu;
  int notices = 0;
  int sleeps = 0;
};

/// Counts notices and waits, without waiting.
base::Context instant(Sent& s) {
  auto c = WithRetryNotify(base::Context(), [&s](const RetryInfo&) {
    std::lock_guard lock(s.mu);
    ++s.notices;
  });
  return WithRetrySleeper(c, [&s](const base::Context&, std::chrono::milliseconds) -> base::Status {
    std::lock_guard lock(s.mu);
    ++s.sleeps;
    return {};
  });
}

std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> send(
    const base::Context& ctx, const HostileServer& server) {
  auto client = platform::NewHttpClient();
  RequestBuilder build = [&](const base::Context&) -> std::expected<platform::HttpRequest, base::Error> {
    return platform::HttpRequest{.method = "POST", .url = server.BaseURL() + "/v1/chat", .body = "{}"};
  };
  auto fut = std::async(std::launch::async, [&] { return SendWithRetry(ctx, *client, "svc", "KEY", build); });
  if (fut.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "SendWithRetry did not return";
    std::abort();  // the future would block the test's exit anyway
  }
  return fut.get();
}

TEST(HostileRetryTest, AnAnswerThatBreaksTheProtocolIsNotRetried) {
  struct Case {
    const char* name;
    std::string bytes;   // sent once
    std::string filler;  // then sent until the client leaves
    std::string error;
  } cases[] = {
      {"endless head", "HTTP/1.1 503 Busy\r\n", "X-Filler: " + std::string(200, 'f') + "\r\n",
       "header limit exceeded"},
      {"bad status line", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "", "malformed HTTP response"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "",
       "malformed HTTP response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server([&](size_t, const std::string&, HostileConn& conn) {
      if (!conn.Send(c.bytes)) return;
      if (!c.filler.empty()) conn.SendForever(c.filler, 256 << 20);
    });
    Sent s;
    auto got = send(instant(s), server);
    ASSERT_FALSE(got) << "a broken answer was taken";
    EXPECT_NE(got.error().message().find("svc: request failed: "), std::string::npos)
        << got.error().message();
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    EXPECT_TRUE(platform::IsProtocolError(got.error()));
    EXPECT_FALSE(IsConnReset(got.error()));
    EXPECT_EQ(server.Requests(), 1u);
    EXPECT_EQ(s.notices, 0);
  }
}

TEST(HostileRetryTest, AnEndlessErrorBodyKeepsItsStartAndEndsEveryTry) {
  const std::string start = "overloaded " + std::string(5000, 'x');
  HostileServer server([&](size_t, const std::string&, HostileConn& conn) {
    if (conn.Send(RawHead(503, "Transfer-Encoding: chunked\r\n") + testsupport::RawChunk(start))) {
      conn.SendForever(testsupport::RawChunk(std::string(4096, 'y')), 256 << 20);
    }
  });
  Sent s;
  auto got = send(instant(s), server);
  ASSERT_FALSE(got);
  const auto* api = base::As<APIError>(got.error());
  ASSERT_NE(api, nullptr) << got.error().message();
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(api->Body, start.substr(0, 4096));
  EXPECT_EQ(server.Requests(), 11u);
  EXPECT_EQ(s.notices, 10);
  EXPECT_TRUE(server.WaitScriptsDone(11, kBound));
  // Each try takes the kept bytes and at most a short rest, not the endless body.
  EXPECT_LT(server.BytesSent(), size_t{11} * (16 << 20));
}

TEST(HostileRetryTest, AnErrorBodyThatStopsComingEndsWithTheStatusAndWhatArrived) {
  HostileServer server([&](size_t, const std::string&, HostileConn& conn) {
    // Holds the body open past the test's bound: only the client's own limit ends it.
    if (conn.Send(RawHead(404, "Content-Length: 1000\r\n") + "  no such model ")) {
      conn.WaitClientClose(2 * kBound);
    }
  });
  Sent s;
  auto got = send(instant(s), server);
  ASSERT_FALSE(got);
  const auto* api = base::As<APIError>(got.error());
  ASSERT_NE(api, nullptr) << got.error().message();
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Body, "no such model");
  EXPECT_EQ(server.Requests(), 1u);
}

}  // namespace
}  // namespace hostile_retry
}  // namespace tarnwick::provider
