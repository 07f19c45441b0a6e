/*
 * Tests SendWithRetry against a ScriptedServer that answers from a queue of canned responses and
 * records each request. A Recorder installs a notify hook and a sleeper that only records, so
 * back-off delays are checked without waiting. These cases retry 500, 502, 503, 429 and transport
 * failures, with up to ten retries after the first try, and call the builder again for each try. A
 * 401 becomes an AuthError, the other statuses tried here, 201 included, fail at once as APIError,
 * and an ending context stops the loop. IsConnReset's classification and parseRetryAfter's
 * accepted formats are tested on their own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/http.h"
#include "provider/provider.h"
#include "provider/retry.h"
#include "support/scripted_server.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;

// The body is added as one chunk only when it is not empty, so status(503) answers with no body.
ScriptedResponse status(int code, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse r;
  r.status = code;
  r.headers = std::move(headers);
  if (!body.empty()) r.body.push_back({std::move(body)});
  return r;
}

// A loopback port that was free a moment ago (bound, then released).
int unusedPort() {
  // Binding to port 0 lets the system pick a free port, which getsockname reads back; after close
  // nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

/// Records retry notices and the waits asked for, without waiting.
struct Recorder {
  // Guards both vectors, which the callbacks below fill.
  std::mutex mu;
  std::vector<RetryInfo> notices;
  std::vector<std::chrono::milliseconds> sleeps;

  base::Context attach(const base::Context& ctx) {
    auto c = WithRetryNotify(ctx, [this](const RetryInfo& info) {
      std::lock_guard lock(mu);
      notices.push_back(info);
    });
    // The sleeper returns at once instead of waiting, but still fails when the context is done, so
    // cancellation ends the retry loop as a real wait would.
    return WithRetrySleeper(c, [this](const base::Context& ctx, std::chrono::milliseconds d) -> base::Status {
      {
        std::lock_guard lock(mu);
        sleeps.push_back(d);
      }
      if (ctx.Done()) return base::Fail(ctx.Err());
      return {};
    });
  }
};

class SendWithRetryTest : public ::testing::Test {
 protected:
  ScriptedServer server_;
  std::shared_ptr<platform::HttpClient> client_ = platform::NewHttpClient();
  // Counts builder calls; the number goes into each body, so the recorded requests show that every
  // try was built anew (try 11 sends {"try":11}).
  int builds_ = 0;

  RequestBuilder builder() {
    return [this](const base::Context&) -> std::expected<platform::HttpRequest, base::Error> {
      ++builds_;
      platform::HttpRequest req;
      req.method = "POST";
      req.url = server_.BaseURL() + "/v1/chat/completions";
      req.body = "{\"try\":" + std::to_string(builds_) + "}";
      return req;
    };
  }

  std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> send(const base::Context& ctx) {
    return SendWithRetry(ctx, *client_, "zelk", "KORVATH_API_KEY", builder());
  }
};

// Eleven tries are the first one and ten retries; the final error is the last answer's body with
// its spaces and line feed trimmed. Each notice carries attempt 1 to 10, the maximum of 10, and
// the same delay the sleeper was asked for.
TEST_F(SendWithRetryTest, ServiceUnavailableOnEveryTryGivesUpAfterEleven) {
  for (int i = 0; i < 11; ++i) server_.Enqueue(status(503, "  busy " + std::to_string(i) + "\n"));
  Recorder rec;
  auto resp = send(rec.attach(base::Context::Background()));
  ASSERT_FALSE(resp);
  const APIError* api = base::As<APIError>(resp.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(resp.error().message(), "zelk: status 503: busy 10");
  ASSERT_EQ(server_.Requests().size(), 11u);
  EXPECT_EQ(server_.Requests()[10].body, "{\"try\":11}");  // each try is built anew
  ASSERT_EQ(rec.notices.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rec.notices[i].Attempt, i + 1);
    EXPECT_EQ(rec.notices[i].Max, 10);
    EXPECT_EQ(rec.notices[i].Delay, rec.sleeps[i]);
  }
  // A notice carries the error of the try that failed just before it.
  EXPECT_EQ(rec.notices[0].Err.message(), "zelk: status 503: busy 0");
  // Back-off doubles from half a second to the 15 s cap, with under 250 ms of jitter.
  const int base[] = {500, 1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000, 15000};
  for (int i = 0; i < 10; ++i) {
    EXPECT_GE(rec.sleeps[i].count(), base[i]) << i;
    EXPECT_LE(rec.sleeps[i].count(), base[i] + 249) << i;
  }
}

TEST_F(SendWithRetryTest, RetryAfterHintsAreCappedAndApplyToTheNextWaitOnly) {
  // The spaces around " 3 " are trimmed, so the first wait is exactly 3 s with no jitter added.
  server_.Enqueue(status(429, "", {{"Retry-After", " 3 "}}));
  server_.Enqueue(status(429, "", {{"Retry-After", "120"}}));
  server_.Enqueue(status(429, "", {{"Retry-After", "0"}}));
  server_.Enqueue(status(503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}));
  server_.Enqueue(status(200, "ok"));
  Recorder rec;
  auto resp = send(rec.attach(base::Context::Background()));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->Status(), 200);
  EXPECT_EQ(*(*resp)->ReadAll(), "ok");
  ASSERT_EQ(rec.sleeps.size(), 4u);
  EXPECT_EQ(rec.sleeps[0], 3s);
  // A hint of 120 s is cut to 15 s.
  EXPECT_EQ(rec.sleeps[1], 15s);
  // "0" and a date give no hint: the computed delay for attempts 3 and 4.
  EXPECT_GE(rec.sleeps[2].count(), 2000);
  EXPECT_LE(rec.sleeps[2].count(), 2249);
  EXPECT_GE(rec.sleeps[3].count(), 4000);
  EXPECT_LE(rec.sleeps[3].count(), 4249);
}

// A 401 stops the retries even after two retried server errors: three requests and two notices,
// and the message names the key variable passed to SendWithRetry.
TEST_F(SendWithRetryTest, UnauthorizedAfterTwoServerErrorsIsAuthError) {
  server_.Enqueue(status(500));
  server_.Enqueue(status(502));
  server_.Enqueue(status(401, "{\"error\":\"bad key\"}"));
  Recorder rec;
  auto resp = send(rec.attach(base::Context::Background()));
  ASSERT_FALSE(resp);
  const AuthError* auth = base::As<AuthError>(resp.error());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Status, 401);
  EXPECT_EQ(resp.error().message(),
            "authentication failed for provider \"zelk\" (HTTP 401): KORVATH_API_KEY is invalid "
            "or expired — update it (in .env or your environment) and retry, or run `tarnwick "
            "setup`");
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(rec.notices.size(), 2u);
  // Seen through wraps too.
  EXPECT_NE(base::As<AuthError>(base::Wrap("turn", base::Wrap("step", resp.error()))), nullptr);
}

// Every status here fails on its first try with no notice: the body is trimmed, cut to 4096 bytes
// (5000 x become 4096), and left out when empty.
TEST_F(SendWithRetryTest, OtherStatusesReturnAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, "\n  no such model  \n", "zelk: status 404: no such model"},
      {201, "", "zelk: status 201"},
      {302, "moved", "zelk: status 302: moved"},
      {400, std::string(5000, 'x'), "zelk: status 400: " + std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    // The fixture's server keeps requests from earlier cases, so only the growth by one is
    // checked.
    size_t before = server_.Requests().size();
    server_.Enqueue(status(c.status, c.body));
    Recorder rec;
    auto resp = send(rec.attach(base::Context::Background()));
    ASSERT_FALSE(resp) << c.status;
    EXPECT_EQ(resp.error().message(), c.want);
    EXPECT_EQ(server_.Requests().size(), before + 1) << c.status;
    EXPECT_TRUE(rec.notices.empty());
  }
}

// A failing builder is wrapped with "build request" and returned before anything is sent.
TEST_F(SendWithRetryTest, BuilderErrorIsNotRetried) {
  auto resp = SendWithRetry(base::Context::Background(), *client_, "zelk", "",
                            [](const base::Context&) -> std::expected<platform::HttpRequest, base::Error> {
                              return base::Fail(base::NewError("bad url"));
                            });
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "zelk: build request: bad url");
  EXPECT_TRUE(server_.Requests().empty());
}

// A refused connection is classed as a connection reset and retried; after ten notices the last
// failure comes back wrapped with "request failed".
TEST_F(SendWithRetryTest, TransportFailuresAreRetriedAndWrapped) {
  // A port nobody listens on: every try fails to connect.
  std::string url = "http://127.0.0.1:" + std::to_string(unusedPort());
  Recorder rec;
  auto resp = SendWithRetry(rec.attach(base::Context::Background()), *client_, "zelk", "",
                            [&](const base::Context&) -> std::expected<platform::HttpRequest, base::Error> {
                              platform::HttpRequest req;
                              req.url = url + "/x";
                              return req;
                            });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("zelk: request failed: ")) << resp.error().message();
  EXPECT_TRUE(IsConnReset(resp.error()));
  EXPECT_EQ(rec.notices.size(), 10u);
}

// With no sleeper installed the real wait is used; the notice cancels the context before that
// wait, so it ends at once and the bare ErrCanceled is returned, not wrapped, after a single
// request.
TEST_F(SendWithRetryTest, CancelDuringWaitReturnsBareContextError) {
  server_.Enqueue(status(503));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The real sleeper: the wait ends when the context does.
  auto notified = WithRetryNotify(ctx, [&](const RetryInfo&) { cancel(); });
  auto resp = SendWithRetry(notified, *client_, "zelk", "", builder());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), base::ErrCanceled());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(SendWithRetryTest, ContextEndingDuringTryIsWrappedAndNotRetried) {
  // A listener that never accepts: the request is sent into its backlog and no answer
  // ever comes, so the try is still running when the deadline passes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  int builds = 0;
  // The 200 ms deadline passes while the first try is still waiting for its answer.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto resp = SendWithRetry(ctx, *client_, "zelk", "",
                            [&](const base::Context&) -> std::expected<platform::HttpRequest, base::Error> {
                              ++builds;
                              platform::HttpRequest req;
                              req.url = url;
                              return req;
                            });
  ::close(fd);
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("zelk: request failed: ")) << resp.error().message();
  // The deadline error is wrapped like a transport failure, but it does not count as a connection
  // reset, so it is not retried and the builder runs once.
  EXPECT_TRUE(base::Is(resp.error(), base::ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(IsConnReset(resp.error()));
  EXPECT_EQ(builds, 1);
}

// EOF, unexpected EOF, closed, reset, aborted and network errors count as resets, also through a
// Wrap; cancellation, deadlines, plain errors and the empty error do not.
TEST(IsConnResetTest, Table) {
  using base::ErrorKind;
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error(), false},
      {base::Wrap("read", base::ErrUnexpectedEOF()), true},
      {base::Wrap("read", base::ErrEOF()), true},
      {base::NewError("use of closed network connection", ErrorKind::kClosed), true},
      {base::NewError("connection reset by peer", ErrorKind::kConnReset), true},
      {base::NewError("software caused connection abort", ErrorKind::kConnAborted), true},
      {base::NewError("dial tcp: connection refused", ErrorKind::kNetwork), true},
      {base::Wrap("x", base::ErrCanceled()), false},
      {base::Wrap("x", base::ErrDeadlineExceeded()), false},
      {base::NewError("plain"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnReset(c.err), c.want) << c.err.message();
}

// Only whole seconds parse: surrounding spaces and one leading plus are accepted; negatives, a
// doubled sign, a lone plus, fractions, hex, dates, and values too large all give -1. "0" parses
// as 0, which the retry loop above treats as no hint.
TEST(ParseRetryAfterTest, WholeSecondsOnly) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"3", 3},
      {" 120 ", 120},
      {"+3", 3},
      {"0", 0},
      {"", -1},
      {"-1", -1},
      {"+-3", -1},
      {"+", -1},
      {"3.0", -1},
      {"0x10", -1},
      {"Wed, 21 Oct 2015 07:28:00 GMT", -1},
      {"99999999999999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace tarnwick::provider
