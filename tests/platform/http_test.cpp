#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "support/scripted_server.h"
#include "support/secret_pieces.h"

namespace tarnwick::platform {
namespace {

using base::ErrorKind;
using testsupport::ScriptedPiece;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using Framing = ScriptedResponse::Framing;
using End = ScriptedResponse::End;
using namespace std::chrono_literals;

// Generous bound for things that should happen at once; only a hang reaches it.
constexpr auto kBound = 30s;

using ResponsePtr = std::unique_ptr<HttpResponse>;

HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, {}}; }

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kBound) == std::future_status::ready;
}

ResponsePtr mustDo(HttpClient& client, const HttpRequest& req,
                   const base::Context& ctx = base::Context()) {
  auto r = client.Do(ctx, req);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : nullptr;
}

int boundSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot bind a test socket");
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

/// A port nothing listens on: connecting to it is refused.
int deadPort() {
  int fd = boundSocket();
  int port = portOf(fd);
  ::close(fd);
  return port;
}

/// Listens on 127.0.0.1 without ever accepting: the kernel completes connections, so a
/// client's request (or TLS hello) goes out and no answer ever comes.
class SilentListener {
 public:
  SilentListener() : fd_(boundSocket()) { ::listen(fd_, 16); }
  ~SilentListener() { ::close(fd_); }
  std::string URL(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(portOf(fd_)) + "/x";
  }

 private:
  int fd_;
};

/// Accepts one connection, reads the request head and hangs up without answering.
class HangupServer {
 public:
  HangupServer() : fd_(boundSocket()) {
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  ~HangupServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(portOf(fd_)) + "/x"; }

 private:
  int fd_;
  std::thread thread_;
};

/// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

ScriptedResponse hangingStream(std::string first) {
  return ScriptedResponse{.status = 200,
                          .headers = {{"Content-Type", "text/event-stream"}},
                          .body = {{std::move(first)}},
                          .framing = Framing::kChunked,
                          .end = End::kHang};
}

TEST(HttpClientTest, DoReturnsStatusAndHeadersWhileTheBodyIsStillComing) {
  ScriptedServer server;
  server.Enqueue(ScriptedResponse{.status = 201,
                                  .headers = {{"X-Reply", "yes"}, {"X-Reply", "again"}},
                                  .body = {{"first\n"}, {"late\n", 60s}},
                                  .framing = Framing::kChunked,
                                  .end = End::kHang});
  auto client = NewHttpClient();
  auto done =
      std::async(std::launch::async, [&] { return mustDo(*client, get(server.BaseURL())); });
  ASSERT_TRUE(ready(done));
  ResponsePtr resp = done.get();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status(), 201);
  EXPECT_EQ(resp->Headers().Get("x-reply"), "yes");
  int replies = 0;
  for (const auto& [name, value] : resp->Headers().Fields()) replies += name == "X-Reply";
  EXPECT_EQ(replies, 2);
  // Only the first piece is there; the delayed one was not needed to get this far.
  EXPECT_EQ(resp->ReadLine().value(), "first");
}

TEST(HttpClientTest, ReadsLinesAcrossPieceBoundariesInEveryFraming) {
  for (Framing framing : {Framing::kContentLength, Framing::kChunked, Framing::kUntilClose}) {
    SCOPED_TRACE(static_cast<int>(framing));
    ScriptedServer server;
    server.Enqueue(ScriptedResponse{
        .body = {{"da"}, {"ta: one\r"}, {"\n"}, {"data: two\n\nla"}, {"st"}}, .framing = framing});
    auto client = NewHttpClient();
    ResponsePtr resp = mustDo(*client, get(server.BaseURL() + "/events"));
    ASSERT_TRUE(resp);
    for (const char* want : {"data: one", "data: two", "", "last"}) {
      auto line = resp->ReadLine();
      ASSERT_TRUE(line) << line.error().message();
      EXPECT_EQ(*line, want);
    }
    auto end = resp->ReadLine();
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), base::ErrEOF()));
  }
}

TEST(HttpClientTest, LinesUpToOneMebibyteEvenAboveTheBufferBound) {
  const std::string atLimit(1 << 20, 'x');
  const std::string overLimit((1 << 20) + 1, 'y');
  ScriptedServer server;
  server.Enqueue(ScriptedResponse{.body = {{atLimit + "\r\n" + overLimit + "\n"}}});
  auto client = NewHttpClient({.maxBuffered = 64 << 10});
  ResponsePtr resp = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(resp);
  auto line = resp->ReadLine();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, atLimit);
  auto tooLong = resp->ReadLine();
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("line too long"), std::string::npos);
}

TEST(HttpClientTest, BodyFailuresHaveKinds) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    ErrorKind kind;
    const char* cause;
  } cases[] = {
      {"reset mid-body",
       {.body = {{"data: a\n"}}, .framing = Framing::kChunked, .end = End::kReset},
       ErrorKind::kConnReset,
       "connection reset by peer"},
      {"short Content-Length",
       {.headers = {{"Content-Length", "100"}, {"Connection", "close"}}, .body = {{"data: a\n"}}},
       ErrorKind::kUnexpectedEOF,
       "unexpected EOF"},
      {"chunked without its last chunk",
       {.headers = {{"Transfer-Encoding", "chunked"}},
        .body = {{"8\r\ndata: a\n\r\n"}},
        .framing = Framing::kUntilClose},
       ErrorKind::kUnexpectedEOF,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Enqueue(c.response);
    auto client = NewHttpClient();
    std::string url = server.BaseURL() + "/v1/chat";
    ResponsePtr resp = mustDo(*client, HttpRequest{"POST", url, {}, "{}"});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ReadLine().value(), "data: a");
    auto failed = resp->ReadLine();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(base::Is(failed.error(), c.kind)) << failed.error().message();
    EXPECT_EQ(failed.error().message(), "Post \"" + url + "\": " + c.cause);
    EXPECT_TRUE(base::Is(resp->ReadAll().error(), c.kind));  // and it stays failed
  }
}

TEST(HttpClientTest, FailuresBeforeAResponseHaveKinds) {
  SilentListener silent;
  HangupServer hangup;
  struct Case {
    const char* name;
    HttpRequest req;
    HttpTimeouts timeouts;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"refused",
       get("http://127.0.0.1:" + std::to_string(deadPort()) + "/x"),
       {},
       ErrorKind::kNetwork,
       ""},
      {"hung up without a word", get(hangup.URL()), {}, ErrorKind::kEOF, ": EOF"},
      {"no response headers",
       {"POST", silent.URL(), {}, "{\"a\":1}"},
       {.responseHeader = 100ms},
       ErrorKind::kNetwork,
       ": timeout awaiting response headers"},
      {"no TLS handshake",
       get(silent.URL("https")),
       {.tlsHandshake = 100ms},
       ErrorKind::kNetwork,
       ": TLS handshake timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewHttpClient({.timeouts = c.timeouts});
    // The context only keeps a broken timer from hanging the test.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
    auto done = std::async(std::launch::async, [&] { return client->Do(ctx, c.req); });
    ASSERT_TRUE(ready(done));
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    std::string prefix = (c.req.method == "POST" ? "Post \"" : "Get \"") + c.req.url + "\"";
    EXPECT_EQ(r.error().message().rfind(prefix + c.text, 0), 0u) << r.error().message();
  }
}

TEST(HttpClientTest, ErrorsNeverShowThePasswordOfTheURL) {
  std::string port = std::to_string(deadPort());
  auto r = NewHttpClient()->Do({}, get("http://user:s3cret@127.0.0.1:" + port + "/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("Get \"http://user:xxxxx@127.0.0.1:" + port + "/x\": ", 0),
            0u)
      << r.error().message();
}

TEST(HttpClientTest, ContextEndStopsTheRequestPromptly) {
  SilentListener silent;
  // Before the headers: Do itself returns.
  {
    auto client = NewHttpClient();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto done = std::async(std::launch::async, [&] { return client->Do(ctx, get(silent.URL())); });
    cancel();
    ASSERT_TRUE(ready(done));
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
  }
  // In the body: a blocked ReadLine returns, by cancellation or by deadline.
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    ScriptedServer server;
    server.Enqueue(hangingStream("data: a\n"));
    auto client = NewHttpClient();
    auto [ctx, cancel] =
        deadline ? base::WithTimeout(base::Context(), 5s) : base::WithCancel(base::Context());
    ResponsePtr resp = mustDo(*client, get(server.BaseURL()), ctx);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ReadLine().value(), "data: a");
    auto blocked = std::async(std::launch::async, [&] { return resp->ReadLine(); });
    if (!deadline) cancel();
    ASSERT_TRUE(ready(blocked));
    auto r = blocked.get();
    ASSERT_FALSE(r);
    const base::Error& want = deadline ? base::ErrDeadlineExceeded() : base::ErrCanceled();
    EXPECT_TRUE(base::Is(r.error(), want)) << r.error().message();
    EXPECT_TRUE(server.WaitForOpenConnections(0, kBound));  // the transfer let go
  }
}

TEST(HttpClientTest, CloseFromAnotherThreadWakesABlockedReadLine) {
  ScriptedServer server;
  server.Enqueue(hangingStream("data: a\n"));
  server.Enqueue(ScriptedResponse{.body = {{"after\n"}}});
  auto client = NewHttpClient();
  ResponsePtr resp = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ReadLine().value(), "data: a");
  auto blocked = std::async(std::launch::async, [&] { return resp->ReadLine(); });
  std::thread closer([&] { resp->Close(); });
  closer.join();
  ASSERT_TRUE(ready(blocked));
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  EXPECT_EQ(resp->Read(10).error().kind(), ErrorKind::kClosed);
  resp->Close();  // twice is fine
  EXPECT_TRUE(server.WaitForOpenConnections(0, kBound));

  // The half-read connection is not reused: the next request gets a new one.
  ResponsePtr next = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ReadAll().value(), "after\n");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].connection, server.Requests()[0].connection);
}

TEST(HttpClientTest, DestroyingAResponseEndsItsTransfer) {
  ScriptedServer server;
  server.Enqueue(hangingStream("data: a\n"));
  auto client = NewHttpClient();
  ResponsePtr resp = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(resp);
  ASSERT_TRUE(server.WaitForOpenConnections(1, kBound));
  resp.reset();
  EXPECT_TRUE(server.WaitForOpenConnections(0, kBound));
}

TEST(HttpClientTest, CompleteBodiesLeaveTheConnectionForReuse) {
  ScriptedServer server;
  for (int i = 0; i < 3; ++i) server.Enqueue(ScriptedResponse{.body = {{"ok"}}});
  auto client = NewHttpClient();
  for (int i = 0; i < 3; ++i) {
    ResponsePtr resp = mustDo(*client, get(server.BaseURL()));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ReadAll().value(), "ok");
  }
  EXPECT_EQ(server.TotalConnections(), 1u);
}

TEST(HttpClientTest, ProxyChooserErrorFailsTheRequest) {
  ScriptedServer server;
  base::Error cause = base::NewError("proxy configuration is broken");
  auto client =
      NewHttpClient({.proxy = [&](const HttpRequest&) -> std::expected<std::string, base::Error> {
        return base::Fail(cause);
      }});
  std::string url = server.BaseURL() + "/v1";
  auto r = client->Do({}, get(url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), cause));
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": proxy configuration is broken");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTest, ProxyComesOnlyFromTheChooser) {
  ScriptedServer server;
  std::string dead = "http://127.0.0.1:" + std::to_string(deadPort());
  ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.Set(name, dead.c_str());
  }
  env.Set("no_proxy", nullptr);
  env.Set("NO_PROXY", nullptr);

  auto direct = [](const HttpRequest&) -> std::expected<std::string, base::Error> {
    return std::string();
  };
  std::string target = "/direct";
  for (ProxyChooser chooser : {ProxyChooser(), ProxyChooser(direct)}) {
    SCOPED_TRACE(chooser ? "chooser says direct" : "no chooser");
    server.Enqueue(ScriptedResponse{.body = {{"direct"}}});
    auto client = NewHttpClient({.proxy = chooser});
    ResponsePtr resp = mustDo(*client, get(server.BaseURL() + target));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ReadAll().value(), "direct");
    EXPECT_EQ(server.Requests().back().target, target);
  }

  // A chosen proxy is used: the scripted server plays the proxy and sees the full URL.
  std::string proxy = server.BaseURL();
  server.Enqueue(ScriptedResponse{.body = {{"via proxy"}}});
  auto client = NewHttpClient({.proxy = [&](const HttpRequest&) {
    return std::expected<std::string, base::Error>(proxy);
  }});
  ResponsePtr resp = mustDo(*client, get("http://upstream.invalid/v1/models"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ReadAll().value(), "via proxy");
  EXPECT_EQ(server.Requests().back().target, "http://upstream.invalid/v1/models");
}

// A proxy URL the client cannot parse is quoted in its error ("Unsupported proxy syntax in
// ...") only where no part of the password shows. No failure through a proxy shows any part of the proxy's password:
// refused syntax, a refused connection, a refused CONNECT.
TEST(HttpClientTest, ProxyFailuresNeverShowTheProxyPassword) {
  ScriptedServer proxyServer;  // refuses every request with 407
  const std::string refusing = "127.0.0.1:" + std::to_string(proxyServer.Port());
  const std::pair<std::string, std::string> passwords[] = {{"S3cr3tPw", "S3cr3tPw"},
                                                           {"S3cr#3tPw", "S3cr%233tPw"},
                                                           {"a/b?c", "a%2Fb%3Fc"},
                                                           {"%zz", "%25zz"}};
  const std::string hosts[] = {"proxy,corp:3128", "127.0.0.1:65536", "[zz]:3128",
                               "127.0.0.1:" + std::to_string(deadPort()), refusing};
  int redactedSyntaxErrors = 0;
  for (const auto& [typed, encoded] : passwords) {
    for (const std::string& written : {typed, encoded}) {
      for (const std::string& host : hosts) {
        std::string proxy = "http://user:" + written + "@" + host;
        auto client = NewHttpClient({.proxy = [&](const HttpRequest&) {
          return std::expected<std::string, base::Error>(proxy);
        }});
        for (const char* url : {"http://service.test/v1", "https://service.test/v1"}) {
          SCOPED_TRACE(proxy + " for " + url);
          if (host == refusing) proxyServer.Enqueue(ScriptedResponse{.status = 407});
          auto r = client->Do({}, get(url));
          if (r) {  // a plain request through a proxy gets the proxy's answer
            EXPECT_EQ(host, refusing);
            EXPECT_EQ((*r)->Status(), 407);
            continue;
          }
          std::string text = r.error().message();
          EXPECT_EQ(testsupport::SecretPieceIn(text, {typed, encoded}), "") << text;
          if (text.find("user:xxxxx@" + host) != std::string::npos) ++redactedSyntaxErrors;
        }
      }
    }
  }
  // The syntax error's own text stays where it can be shown without the password.
  EXPECT_GT(redactedSyntaxErrors, 0);
}

TEST(HttpClientTest, RequestHeadersAndBodyArriveExactly) {
  ScriptedServer server;
  std::string body = "{\"prompt\":\"";
  for (int i = 0; i < (1200 << 10); ++i) body += static_cast<char>('a' + i % 26);
  body += std::string("\0\xff\"}", 4);
  HttpRequest req{"POST", server.BaseURL() + "/v1/chat?stream=1", {}, body};
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("X-Api-Key", "k-123");
  req.headers.Add("X-Empty", "");
  req.headers.Add("X-Tail", "z");
  server.Enqueue(ScriptedResponse{.body = {{"ok"}}});
  auto client = NewHttpClient();
  ResponsePtr resp = mustDo(*client, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ReadAll().value(), "ok");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat?stream=1");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : got.headers) {
    if (req.headers.Has(name)) ours.emplace_back(name, value);
    // Nothing the client adds on its own.
    EXPECT_NE(name, "Expect");
    EXPECT_NE(name, "Accept");
  }
  EXPECT_EQ(ours, req.headers.Fields());
}

TEST(HttpClientTest, MethodsAndBodiesAsGiven) {
  struct Case {
    std::string method;
    std::string body;
  } cases[] = {{"GET", ""}, {"POST", ""}, {"PUT", "put body"}, {"DELETE", ""}, {"PATCH", "p"}};
  ScriptedServer server;
  auto client = NewHttpClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    server.Enqueue(ScriptedResponse{.body = {{"ok"}}});
    ResponsePtr resp = mustDo(*client, HttpRequest{c.method, server.BaseURL() + "/m", {}, c.body});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ReadAll().value(), "ok");
    const auto got = server.Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Type"), "");  // no form type slipped in
  }
}

TEST(HttpClientTest, RefusesRequestsThatCannotBeSentSafely) {
  ScriptedServer server;
  HttpRequest injected = get(server.BaseURL());
  injected.headers.Add("X-Key", "a\r\nX-Evil: 1");
  HttpRequest badName = get(server.BaseURL());
  badName.headers.Add("X Key", "v");
  HttpRequest badMethod{"GET / HTTP/1.1\r\n", server.BaseURL(), {}, {}};
  for (const HttpRequest& req :
       {injected, badName, badMethod, get("file:///etc/passwd"), get("not a url")}) {
    SCOPED_TRACE(req.url);
    auto r = NewHttpClient()->Do({}, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kGeneric);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTest, ErrorStatusesRedirectsAndPartialReads) {
  ScriptedServer server;
  server.Enqueue(testsupport::JsonResponse("{\"error\":\"slow down\"}", 429));
  server.Enqueue(ScriptedResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}});
  server.Enqueue(ScriptedResponse{.body = {{"abcdef"}}});
  auto client = NewHttpClient();

  ResponsePtr limited = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Status(), 429);
  EXPECT_EQ(limited->ReadAll(8).value(), "{\"error\"");

  ResponsePtr redirect = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->Status(), 302);  // not followed
  EXPECT_EQ(redirect->Headers().Get("Location"), "/elsewhere");
  EXPECT_EQ(redirect->ReadAll().value(), "");

  ResponsePtr parts = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(parts);
  std::string got;
  while (true) {
    auto r = parts->Read(4);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF()));
      break;
    }
    ASSERT_GE(r->size(), 1u);
    ASSERT_LE(r->size(), 4u);
    got += *r;
  }
  EXPECT_EQ(got, "abcdef");
}

TEST(HttpClientTest, LargeBodyStreamsIntactThroughASmallBuffer) {
  std::string body;
  body.reserve(20 << 20);
  uint32_t x = 12345;
  while (body.size() < (20u << 20)) {
    x = x * 1664525u + 1013904223u;
    body.push_back(static_cast<char>(x >> 24));
  }
  ScriptedResponse response;
  for (size_t off = 0; off < body.size(); off += 1 << 20) {
    response.body.push_back({body.substr(off, 1 << 20)});
  }
  ScriptedServer server;
  server.Enqueue(std::move(response));
  auto client = NewHttpClient({.maxBuffered = 256 << 10});
  ResponsePtr resp = mustDo(*client, get(server.BaseURL()));
  ASSERT_TRUE(resp);
  std::string got;
  got.reserve(body.size());
  while (true) {
    auto r = resp->Read(100000);
    if (!r) {
      ASSERT_TRUE(base::Is(r.error(), base::ErrEOF())) << r.error().message();
      break;
    }
    got += *r;
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

TEST(HttpClientTest, ConcurrentStreamsShareOneClient) {
  ScriptedServer server;
  server.Route("GET", "/stream", [](const testsupport::RecordedRequest& req) {
    std::string n = req.target.substr(req.target.find('=') + 1);
    return testsupport::SseResponse({{"data: " + n + "-1\n\n"}, {"data: " + n + "-2\n\n"}});
  });
  auto client = NewHttpClient({.maxBuffered = 16});
  std::vector<std::future<std::vector<std::string>>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::async(std::launch::async, [&, i] {
      std::vector<std::string> lines;
      auto resp = client->Do({}, get(server.BaseURL() + "/stream?n=" + std::to_string(i)));
      if (!resp) return lines;
      while (auto line = (*resp)->ReadLine()) {
        if (!line->empty()) lines.push_back(*line);
      }
      return lines;
    }));
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ready(streams[i]));
    std::string n = std::to_string(i);
    EXPECT_EQ(streams[i].get(),
              (std::vector<std::string>{"data: " + n + "-1", "data: " + n + "-2"}));
  }
}

}  // namespace
}  // namespace tarnwick::platform
