// web_fetch through the address guard: refusals that make no connection, the result forms
// against the local scripted server, redirects hop by hop, and the CONNECT and SOCKS5
// dials through the recording test proxies. Nothing here contacts an outside address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/text.h"
#include "proc/proc.h"
#include "support/env_override.h"
#include "support/netns.h"
#include "support/scripted_server.h"
#include "support/temp_tree.h"
#include "support/test_proxies.h"
#include "support/tls_front.h"
#include "tool/builtin/web.h"
#include "tool_call.h"
#include "web_net.h"

namespace tarnwick::tool::builtin {
namespace {

using testing::Call;
using testing::FakeNet;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;

ScriptedResponse page(int status, std::string type, std::string body) {
  ScriptedResponse r;
  r.status = status;
  if (!type.empty()) r.headers.push_back({"Content-Type", type});
  r.body.push_back({std::move(body)});
  return r;
}

TEST(WebFetchGuard, RefusalsMakeNoConnection) {
  testsupport::EnvOverride env(testsupport::kProxyVariables);
  ScriptedServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/x";
  auto direct = NewWebFetch({.Mode = "off"});
  auto o = Call(*direct, {{"url", url}});
  EXPECT_TRUE(o.err.starts_with("fetch " + url + ": ")) << o.err;
  EXPECT_NE(o.err.find("refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1)"),
            std::string::npos)
      << o.err;
  auto local = Call(*direct, {{"url", "http://localhost:" + std::to_string(server.Port()) + "/"}});
  EXPECT_NE(local.err.find("refusing to fetch internal address localhost (resolves to "),
            std::string::npos)
      << local.err;
  EXPECT_EQ(server.TotalConnections(), 0u);

  for (std::string bad : {"ftp://example.org/", "example.org/x", "http:///x", "mailto:a@b"}) {
    EXPECT_EQ(Call(*direct, {{"url", bad}}).err, "url must be an absolute http(s) address") << bad;
  }
  EXPECT_EQ(Call(*direct, {{"url", ""}}).err, "url is required");
}

TEST(WebFetchGuard, InjectedResolverRefusesInternalAnswers) {
  FakeNet fake;
  fake.names = {{"ten.test", {"10.1.2.3"}},
                {"meta.test", {"169.254.169.254"}},
                {"cgnat.test", {"100.64.0.1"}},
                {"six.test", {"::1"}},
                {"mapped.test", {"::ffff:127.0.0.1"}},
                {"mixed.test", {"198.51.100.7", "192.168.1.1"}}};
  auto tool = NewWebFetch({.Mode = "off"}, fake.net());
  for (const auto& [host, addrs] : fake.names) {
    auto o = Call(*tool, {{"url", "http://" + host + "/"}});
    std::string blocked = host == "mixed.test" ? "192.168.1.1" : addrs.front();
    EXPECT_NE(
        o.err.find("refusing to fetch internal address " + host + " (resolves to " + blocked + ")"),
        std::string::npos)
        << o.err;
    EXPECT_TRUE(o.err.starts_with("fetch http://" + host + "/: Get \"http://" + host + "/\": "))
        << o.err;
  }
  EXPECT_TRUE(fake.dials->empty());
}

TEST(WebFetchGuard, BlockedAddressTable) {
  struct Case {
    std::string ip;
    bool blocked;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"10.0.0.0", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"169.254.1.1", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"0.0.0.0", true},
      {"0.0.0.1", true},
      {"0.1.2.3", true},
      {"0.255.255.255", true},
      {"::ffff:0.1.2.3", true},
      {"1.0.0.0", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"198.51.100.7", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff05::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(blockedFetchIP(c.ip), c.blocked) << c.ip;
}

class WebFetchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.names = {{"site.test", {"198.51.100.7"}}};
    fake_.serverPort = server_.Port();
    tool_ = NewWebFetch({.Mode = "off"}, fake_.net());
  }
  std::string url(std::string path) const {
    return "http://site.test:" + std::to_string(server_.Port()) + path;
  }
  ScriptedServer server_;
  FakeNet fake_;
  std::shared_ptr<Tool> tool_;
};

TEST_F(WebFetchServer, ResultForms) {
  struct Case {
    ScriptedResponse resp;
    std::string want;
  };
  std::string big(3 << 20, 'a');
  std::vector<Case> cases = {
      {page(404, "text/html; charset=utf-8",
            "<html><body><h1>Gone</h1>\n<p>away</p></body></html>"),
       "status 404 Not Found · text/html · 51 bytes\n\nGone\naway"},
      {page(204, "", ""), "(empty body — status 204 No Content)"},
      {page(200, "text/plain", big),
       "status 200 OK · text/plain · 1048576 bytes\n\n" + std::string(1048576, 'a')},
      {page(200, "text/plain", "x <HTML><b>bold</b>"),
       "status 200 OK · text/plain · 19 bytes\n\nx bold"},
      {page(200, "application/json", "{\"a\":\"<b>\"}"),
       "status 200 OK · application/json · 11 bytes\n\n{\"a\":\"<b>\"}"},
      {page(200, "text/html", "a&amp;lt;b &quot;q&quot; &#39;s&apos; x&nbsp;y &copy;"),
       "status 200 OK · text/html · 53 bytes\n\na&lt;b \"q\" 's' x y &copy;"},
      {page(200, "text/html", "<script type=x>alert(1)</SCRIPT>\n<style>p{}</style>"),
       "(empty body — status 200 OK)"},
      {page(200, "", "plain \xff body"), "status 200 OK ·  · 12 bytes\n\nplain \uFFFD body"},
  };
  for (const auto& c : cases) {
    server_.Enqueue(c.resp);
    auto o = Call(*tool_, {{"url", url("/p")}});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.substr(0, 200), c.want.substr(0, 200));
    EXPECT_EQ(o.out.size(), c.want.size());
  }
  auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("User-Agent"), "tarnwick-web-fetch/1.0");
  EXPECT_EQ(reqs[0].Header("Accept"),
            "text/html,text/plain,text/markdown,application/json,*/*;q=0.5");
  // Connections are never reused: one per request.
  EXPECT_EQ(server_.TotalConnections(), reqs.size());
}

TEST_F(WebFetchServer, TheHeadLineShowsTheServersOwnStatusLine) {
  struct Case {
    int status;
    std::optional<std::string> reason;  // unset: the server's standard phrase
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {200, "Fine", "ok", "status 200 Fine · text/plain · 2 bytes\n\nok"},
      {200, "All Good Here", "ok", "status 200 All Good Here · text/plain · 2 bytes\n\nok"},
      {200, "", "ok", "status 200 · text/plain · 2 bytes\n\nok"},
      {404, "Nope", "", "(empty body — status 404 Nope)"},
      {418, "Short And Stout", "tea", "status 418 Short And Stout · text/plain · 3 bytes\n\ntea"},
      {200, "Bad \xff Byte", "ok", "status 200 Bad \uFFFD Byte · text/plain · 2 bytes\n\nok"},
      {503, std::nullopt, "", "(empty body — status 503 Service Unavailable)"},
  };
  for (const auto& c : cases) {
    ScriptedResponse r = page(c.status, "text/plain", c.body);
    r.reason = c.reason;
    server_.Enqueue(r);
    auto o = Call(*tool_, {{"url", url("/s")}});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.want);
  }
}

// A redirect to a scheme other than http and https fails before anything is dialled: the
// listener on the redirect's port never sees a connection.
TEST_F(WebFetchServer, RedirectsToOtherSchemesOpenNoConnection) {
  ScriptedServer listener;
  auto dials = std::make_shared<std::vector<int>>();
  WebNet net = fake_.net();
  net.connect = [dials](const base::Context& ctx, const std::string&, int port) {
    dials->push_back(port);
    return DefaultWebNet().connect(ctx, "127.0.0.1", port);
  };
  auto tool = NewWebFetch({.Mode = "off"}, net);
  const std::string target = "site.test:" + std::to_string(listener.Port()) + "/x";
  for (std::string scheme : {"ftp", "dict", "gopher", "FTP", "telnet"}) {
    ScriptedResponse away;
    away.status = 302;
    away.headers = {{"Location", scheme + "://" + target}};
    server_.Enqueue(away);
    auto o = Call(*tool, {{"url", url("/away")}});
    std::string lower = base::AsciiLower(scheme);
    EXPECT_NE(o.err.find("unsupported protocol scheme \"" + lower + "\""), std::string::npos)
        << scheme << ": " << o.err;
  }
  EXPECT_EQ(*dials, std::vector<int>(5, server_.Port()));
  EXPECT_EQ(listener.TotalConnections(), 0u);
}

TEST_F(WebFetchServer, RedirectsHopByHop) {
  ScriptedResponse to;
  to.status = 302;
  to.headers = {{"Location", "/next?a=1"}};
  server_.Enqueue(to);
  server_.Enqueue(page(200, "text/plain", "arrived"));
  auto o = Call(*tool_, {{"url", url("/start")}});
  EXPECT_EQ(o.out, "status 200 OK · text/plain · 7 bytes\n\narrived");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/next?a=1");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "tarnwick-web-fetch/1.0");

  ScriptedResponse inside;
  inside.status = 301;
  inside.headers = {{"Location", "http://10.0.0.5/admin"}};
  server_.Enqueue(inside);
  auto refused = Call(*tool_, {{"url", url("/r")}});
  EXPECT_NE(refused.err.find("Get \"http://10.0.0.5/admin\": refusing to fetch internal address "
                             "10.0.0.5 (resolves to 10.0.0.5)"),
            std::string::npos)
      << refused.err;

  server_.Route("GET", "/loop", [](const testsupport::RecordedRequest&) {
    ScriptedResponse r;
    r.status = 302;
    r.headers = {{"Location", "/loop"}};
    return r;
  });
  size_t before = server_.Requests().size();
  auto loop = Call(*tool_, {{"url", url("/loop")}});
  EXPECT_TRUE(loop.err.ends_with("stopped after 10 redirects")) << loop.err;
  EXPECT_EQ(server_.Requests().size() - before, 10u);
}

TEST(WebFetchProxy, ConnectTunnelWithBasicAuth) {
  ScriptedServer server;
  server.Enqueue(page(200, "text/plain", "through"));
  testsupport::TestProxy proxy(testsupport::TestProxy::Protocol::kHttp, server.Port());
  std::string purl = "http://u%40x:p%3Aw@127.0.0.1:" + std::to_string(proxy.Port());
  auto tool = NewWebFetch({.Mode = "custom", .URL = purl});
  auto o = Call(*tool, {{"url", "http://docs.example.org/page"}});
  EXPECT_EQ(o.out, "status 200 OK · text/plain · 7 bytes\n\nthrough") << o.err;
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"CONNECT docs.example.org:80"});
  EXPECT_EQ(proxy.Credentials(), std::vector<std::string>{"u@x:p:w"});
  EXPECT_EQ(server.Requests().at(0).Header("Host"), "docs.example.org");

  // A literal internal address is refused before the proxy is contacted.
  auto internal = Call(*tool, {{"url", "http://10.0.0.1:8080/"}});
  EXPECT_NE(internal.err.find("refusing to fetch internal address 10.0.0.1 (resolves to 10.0.0.1)"),
            std::string::npos);
  EXPECT_EQ(proxy.Targets().size(), 1u);

  proxy.RequireBasic("u@x:p:w");
  server.Enqueue(page(200, "text/plain", "again"));
  EXPECT_EQ(Call(*tool, {{"url", "http://docs.example.org/"}}).out,
            "status 200 OK · text/plain · 5 bytes\n\nagain");
  auto denied = Call(*NewWebFetch({.Mode = "custom", .URL = proxy.URL("http")}),
                     {{"url", "http://docs.example.org/"}});
  EXPECT_TRUE(denied.err.ends_with("proxy CONNECT failed: 407 Proxy Authentication Required"))
      << denied.err;
}

TEST(WebFetchProxy, AutoModeUsesTheEnvironmentsProxy) {
  ScriptedServer server;
  server.Enqueue(page(200, "text/plain", "via env"));
  testsupport::TestProxy proxy(testsupport::TestProxy::Protocol::kHttp, server.Port());
  testsupport::EnvOverride env(testsupport::kProxyVariables);
  env.Set("HTTP_PROXY", proxy.URL("http"));
  auto o = Call(*NewWebFetch(), {{"url", "http://env.example.org/"}});
  EXPECT_EQ(o.out, "status 200 OK · text/plain · 7 bytes\n\nvia env") << o.err;
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"CONNECT env.example.org:80"});
}

TEST(WebFetchProxy, Socks5WithPassword) {
  ScriptedServer server;
  server.Enqueue(page(200, "text/plain", "socks"));
  testsupport::TestProxy proxy(testsupport::TestProxy::Protocol::kSocks5, server.Port(), "user",
                               "secret");
  std::string purl = "socks5h://user:secret@127.0.0.1:" + std::to_string(proxy.Port());
  auto tool = NewWebFetch({.Mode = "custom", .URL = purl});
  auto o = Call(*tool, {{"url", "http://named.example.org:8080/s"}});
  EXPECT_EQ(o.out, "status 200 OK · text/plain · 5 bytes\n\nsocks") << o.err;
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"named.example.org:8080"});
  EXPECT_EQ(proxy.Credentials(), std::vector<std::string>{"user:secret"});
  auto internal = Call(*tool, {{"url", "http://[::1]:80/"}});
  EXPECT_NE(internal.err.find("refusing to fetch internal address ::1 (resolves to ::1)"),
            std::string::npos)
      << internal.err;
  EXPECT_EQ(proxy.Targets().size(), 1u);
  auto wrong =
      Call(*NewWebFetch({.Mode = "custom",
                         .URL = "socks5://user:bad@127.0.0.1:" + std::to_string(proxy.Port())}),
           {{"url", "http://named.example.org/"}});
  EXPECT_NE(wrong.err.find("username/password authentication failed"), std::string::npos)
      << wrong.err;
  EXPECT_EQ(wrong.err.find("bad"), std::string::npos);  // the password is never shown
}

TEST(WebFetchProxy, HttpsThroughConnectToALocalTlsEndpoint) {
  tarnwick::testing::TempTree t;
  std::string cert = t.path("cert.pem"), key = t.path("key.pem");
  auto made = testsupport::RunToEnd(
      "openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
       "-subj", "/CN=secure.example.org", "-addext", "subjectAltName=DNS:secure.example.org"});
  ASSERT_TRUE(made.Success());
  ScriptedServer server;
  server.Enqueue(page(200, "text/plain", "secret page"));
  testsupport::TlsFront tls(cert, key, server.Port());
  testsupport::TestProxy proxy(testsupport::TestProxy::Protocol::kHttp, tls.Port());
  WebNet net = DefaultWebNet();
  net.caFile = cert;
  auto tool = NewWebFetch({.Mode = "custom", .URL = proxy.URL("http")}, net);
  auto o = Call(*tool, {{"url", "https://secure.example.org/doc"}});
  EXPECT_EQ(o.out, "status 200 OK · text/plain · 11 bytes\n\nsecret page") << o.err;
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"CONNECT secure.example.org:443"});
  EXPECT_EQ(tls.Handshakes(), 1);
  // Without the test's CA the same page is refused.
  server.Enqueue(page(200, "text/plain", "secret page"));
  auto untrusted = Call(*NewWebFetch({.Mode = "custom", .URL = proxy.URL("http")}),
                        {{"url", "https://secure.example.org/doc"}});
  EXPECT_FALSE(untrusted.ok());
}

// The direct dial for real: in a network namespace of its own, the server listens on a
// TEST-NET address of the namespace's loopback device, which the guard lets through, and
// a test host name resolves to it. The test runs itself again under `unshare`.
TEST(WebFetchDirect, InANetworkNamespace) {
  if (!testsupport::InOwnNetworkNamespace({"198.51.100.7"})) return;
  ScriptedServer server("198.51.100.7");
  server.Enqueue(page(200, "text/plain", "direct"));
  WebNet net = DefaultWebNet();
  net.resolve =
      [](const base::Context&,
         const std::string& host) -> std::expected<std::vector<std::string>, base::Error> {
    if (host == "direct.test") return std::vector<std::string>{"198.51.100.7"};
    return base::Fail(base::NewError("lookup " + host + ": no such host"));
  };
  auto tool = NewWebFetch({.Mode = "off"}, net);
  auto o = Call(*tool, {{"url", "http://direct.test:" + std::to_string(server.Port()) + "/d"}});
  EXPECT_EQ(o.out, "status 200 OK · text/plain · 6 bytes\n\ndirect") << o.err;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "direct.test:" + std::to_string(server.Port()));
}

// 0.0.0.0/8 as a whole is internal: on Linux an address in it may reach the machine
// itself. Here a server really listens on 0.1.2.3 (inside a network namespace) and is
// never contacted, neither by the literal address nor through a name.
TEST(WebFetchDirect, TheZeroNetworkIsRefused) {
  if (!testsupport::InOwnNetworkNamespace({"0.1.2.3"})) return;
  ScriptedServer server("0.1.2.3");
  server.Enqueue(page(200, "text/plain", "inside"));
  // The server is reachable: a plain connection gets through.
  auto probe = DefaultWebNet().connect(base::Context::Background(), "0.1.2.3", server.Port());
  ASSERT_TRUE(probe) << probe.error().message();
  ::close(*probe);
  WebNet net = DefaultWebNet();
  net.resolve = [](const base::Context&,
                   const std::string&) -> std::expected<std::vector<std::string>, base::Error> {
    return std::vector<std::string>{"0.1.2.3"};
  };
  auto tool = NewWebFetch({.Mode = "off"}, net);
  const std::string port = std::to_string(server.Port());
  for (std::string host : {"0.1.2.3", "zero.test"}) {
    auto o = Call(*tool, {{"url", "http://" + host + ":" + port + "/"}});
    EXPECT_NE(o.err.find("refusing to fetch internal address " + host + " (resolves to 0.1.2.3)"),
              std::string::npos)
        << o.err << o.out;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HtmlToText, Steps) {
  EXPECT_EQ(htmlToText("a <!-- c\n--> b"), "a  b");
  EXPECT_EQ(htmlToText("x  \t\ny"), "x\ny");
  EXPECT_EQ(htmlToText("a\n \n\t\n\nb"), "a\n\nb");
  EXPECT_EQ(htmlToText("<STYLE>x</style>k<script>1</script>"), "k");
}

}  // namespace
}  // namespace tarnwick::tool::builtin
