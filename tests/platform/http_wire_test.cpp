// The HTTP client's own work on the wire: content decoding, keep-alive connections that the
// server closed meanwhile, and TLS to a target inside TLS to an HTTPS proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "platform/http.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "support/test_proxies.h"
#include "support/tls_front.h"

namespace tarnwick::platform {
namespace {

using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

constexpr auto kWireBound = 10s;

enum class Wrap { kGzip, kZlib, kRaw };

std::string compress(const std::string& data, Wrap wrap) {
  z_stream z{};
  int bits = wrap == Wrap::kGzip ? 15 + 16 : wrap == Wrap::kZlib ? 15 : -15;
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpWireTest, DecodesGzipAndDeflateOnlyWhenItAskedForThem) {
  // Many lines, and far more text than compressed bytes: the decoder works in steps.
  std::string text;
  for (int i = 0; text.size() < (3 << 20); ++i) text += "line " + std::to_string(i % 97) + "\n";
  struct Case {
    const char* encoding;
    Wrap wrap;
  } cases[] = {{"gzip", Wrap::kGzip}, {"deflate", Wrap::kZlib}, {"deflate", Wrap::kRaw}};
  ScriptedServer server;
  auto client = NewHttpClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(static_cast<int>(c.wrap)));
    std::string packed = compress(text, c.wrap);
    ASSERT_LT(packed.size(), text.size() / 50);
    ScriptedResponse r{.headers = {{"Content-Encoding", c.encoding}},
                       .body = {{packed.substr(0, 7)}, {packed.substr(7)}},
                       .framing = ScriptedResponse::Framing::kChunked};
    server.Enqueue(r);
    auto resp = client->Do({}, HttpRequest{"GET", server.BaseURL() + "/t", {}, {}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "gzip, deflate");
    auto first = (*resp)->ReadLine();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "line 0");
    auto rest = (*resp)->ReadAll();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_TRUE("line 0\n" + *rest == text) << rest->size();

    // A caller that names its encodings itself gets the bytes as sent.
    server.Enqueue(r);
    HttpRequest own{"GET", server.BaseURL() + "/t", {}, {}};
    own.headers.Add("Accept-Encoding", c.encoding);
    auto raw = client->Do({}, own);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), c.encoding);
    EXPECT_TRUE((*raw)->ReadAll().value() == packed);
  }
}

TEST(HttpWireTest, CorruptCompressedBodyFailsTheRead) {
  ScriptedServer server;
  std::string packed = compress(std::string(1000, 'a'), Wrap::kGzip);
  packed[2] = 9;  // no such compression method
  server.Enqueue(ScriptedResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = {{packed}}});
  auto resp = NewHttpClient()->Do({}, HttpRequest{"GET", server.BaseURL(), {}, {}});
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = (*resp)->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), base::ErrorKind::kNetwork) << body.error().message();
  EXPECT_NE(body.error().message().find("content unencoding"), std::string::npos);
}

/// A plain TCP server that runs one script per accepted connection, in order.
class ScriptedSockets {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedSockets(std::vector<Script> scripts) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const Script& s : scripts) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        s(c);
        ::close(c);
      }
    });
  }
  ~ScriptedSockets() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }
  int Accepted() const { return accepted_; }

  /// Reads one request head (the requests here carry no body); false at the end.
  static bool ReadRequest(int fd) {
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n")) {
      if (::read(fd, &ch, 1) != 1) return false;
      head += ch;
    }
    return true;
  }
  static void Answer(int fd, std::string_view body) {
    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    (void)!::write(fd, r.data(), r.size());
  }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A server closes idle keep-alive connections when it likes: before the client takes the
// connection again, or just as the client's next request arrives. Either way the request
// is answered once, on a fresh connection.
TEST(HttpWireTest, RequestsSurviveAServerClosingAnIdleConnection) {
  for (bool closeAfterRequest : {false, true}) {
    SCOPED_TRACE(closeAfterRequest ? "closed on the next request" : "closed while idle");
    std::promise<void> closedIdle;
    std::atomic<int> answered{0};
    ScriptedSockets server({[&](int fd) {
                              if (!ScriptedSockets::ReadRequest(fd)) return;
                              ++answered;  // counted before the client can see it
                              ScriptedSockets::Answer(fd, "first");
                              if (closeAfterRequest) ScriptedSockets::ReadRequest(fd);
                              ::shutdown(fd, SHUT_RDWR);
                              closedIdle.set_value();
                            },
                            [&](int fd) {
                              if (!ScriptedSockets::ReadRequest(fd)) return;
                              ++answered;
                              ScriptedSockets::Answer(fd, "second");
                            }});
    auto client = NewHttpClient();
    auto first = client->Do({}, HttpRequest{"GET", server.URL(), {}, {}});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->ReadAll().value(), "first");
    first->reset();
    if (!closeAfterRequest) {
      ASSERT_EQ(closedIdle.get_future().wait_for(kWireBound), std::future_status::ready);
    }
    auto second = client->Do({}, HttpRequest{"GET", server.URL(), {}, {}});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ((*second)->ReadAll().value(), "second");
    EXPECT_EQ(server.Accepted(), 2);
    EXPECT_EQ(answered.load(), 2);
  }
}

// A certificate for "localhost", made by the openssl program.
struct WireCert {
  ::tarnwick::testing::TempTree dir;
  std::string cert = dir.path("cert.pem"), key = dir.path("key.pem");
  WireCert() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                      " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

// TLS to the target runs inside the tunnel, itself inside TLS to the proxy; a read blocked
// on that double layer still ends at once when another thread closes the response.
TEST(HttpWireTest, HttpsThroughAnHttpsProxyAndCloseWakesTheRead) {
  WireCert tls;
  ScriptedServer server;
  testsupport::TlsFront target(tls.cert, tls.key, server.Port());
  testsupport::TestProxy proxy(testsupport::TestProxy::Protocol::kHttp, target.Port());
  testsupport::TlsFront proxyFront(tls.cert, tls.key, proxy.Port());
  std::string proxyURL = "https://localhost:" + std::to_string(proxyFront.Port());
  auto client = NewHttpClient({.proxy = [&](const HttpRequest&) {
                                 return std::expected<std::string, base::Error>(proxyURL);
                               },
                               .caFile = tls.cert});
  server.Enqueue(ScriptedResponse{.body = {{"secret answer"}}});
  server.Enqueue(ScriptedResponse{.body = {{"data: a\n"}},
                                  .framing = ScriptedResponse::Framing::kChunked,
                                  .end = ScriptedResponse::End::kHang});
  auto resp = client->Do({}, HttpRequest{"GET", "https://localhost:8443/v1", {}, {}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->ReadAll().value(), "secret answer");
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"CONNECT localhost:8443"});
  EXPECT_EQ(server.Requests().back().target, "/v1");

  auto stream = client->Do({}, HttpRequest{"GET", "https://localhost:8443/s", {}, {}});
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->ReadLine().value(), "data: a");
  auto blocked = std::async(std::launch::async, [&] { return (*stream)->ReadLine(); });
  std::thread([&] { (*stream)->Close(); }).join();
  ASSERT_EQ(blocked.wait_for(kWireBound), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kClosed);

  // The proxy's certificate is checked too.
  auto strict = NewHttpClient({.proxy = [&](const HttpRequest&) {
    return std::expected<std::string, base::Error>(proxyURL);
  }});
  auto refused = strict->Do({}, HttpRequest{"GET", "https://localhost:8443/v1", {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("SSL certificate problem"), std::string::npos)
      << refused.error().message();
}

// Finishing a response reads the little left of its body (here the chunked terminator
// after an event stream's end marker, through TLS) and leaves the connection for the next
// request. A body that does not end within the grace is dropped with its connection.
TEST(HttpWireTest, FinishKeepsTheConnectionOnlyWhenTheBodyEndsInTime) {
  using End = ScriptedResponse::End;
  WireCert tls;
  ScriptedServer server;
  testsupport::TlsFront front(tls.cert, tls.key, server.Port());
  auto client = NewHttpClient({.caFile = tls.cert});
  const std::string url = "https://localhost:" + std::to_string(front.Port()) + "/s";
  auto events = [](End end) {
    return ScriptedResponse{.body = {{"data: a\n\n"}, {"data: [DONE]\n\n"}},
                            .framing = ScriptedResponse::Framing::kChunked,
                            .end = end};
  };
  auto streamToTheMarker = [&] {
    auto resp = client->Do({}, HttpRequest{"POST", url, {}, "{}"});
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return;
    for (;;) {
      auto line = (*resp)->ReadLine();
      ASSERT_TRUE(line) << line.error().message();
      if (*line == "data: [DONE]") break;
    }
    // A grace only a body that never ends outlasts, whatever the machine's load.
    (*resp)->Finish(5s);
    auto after = (*resp)->ReadLine();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), base::ErrorKind::kClosed);
  };

  for (End end : {End::kClean, End::kClean, End::kHang, End::kClean}) server.Enqueue(events(end));
  streamToTheMarker();
  streamToTheMarker();
  EXPECT_EQ(server.TotalConnections(), 1u);
  streamToTheMarker();  // left open by the server
  streamToTheMarker();
  EXPECT_EQ(server.TotalConnections(), 2u);
  EXPECT_EQ(server.Requests().size(), 4u);
}

}  // namespace
}  // namespace tarnwick::platform
