// Clients built by the factory against real proxies and a real server on 127.0.0.1. The
// proxies connect every tunnel to the scripted server whatever host was asked for, so the
// requests name hosts that do not resolve (".test"): they succeed only through a proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netclient/netclient.h"
#include "proxy_modes.h"
#include "support/env_override.h"
#include "support/scripted_server.h"
#include "test_proxies.h"

namespace tarnwick::netclient {
namespace {

using testing::ClosingServer;
using testing::mode;
using testing::TestProxy;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using Strings = std::vector<std::string>;

ScriptedResponse text(std::string body) {
  ScriptedResponse r;
  r.body = {{std::move(body)}};
  return r;
}

std::shared_ptr<platform::HttpClient> client(const ProxySpec& spec) {
  auto c = NewHTTPClient({}, {}, {}, {}, spec);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? *c : nullptr;
}

struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body;
  std::string error;
};

// Sends a GET with a generous bound; a request that hangs fails the test, not the run.
Outcome get(platform::HttpClient& c, const std::string& url) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  platform::HttpRequest req;
  req.url = url;
  Outcome out;
  auto resp = c.Do(ctx, req);
  if (!resp) {
    out.error = resp.error().message();
  } else {
    out.ok = true;
    out.status = (*resp)->Status();
    auto body = (*resp)->ReadAll();
    if (body) out.body = *body;
  }
  cancel();
  return out;
}

class ProxyWire : public ::testing::Test {
 protected:
  std::string at(const std::string& host, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(server_.Port()) + path;
  }
  std::string hostPort(const std::string& host) {
    return host + ":" + std::to_string(server_.Port());
  }

  testsupport::EnvOverride env_{testsupport::kProxyVariables};
  ScriptedServer server_;
};

TEST_F(ProxyWire, EnvModeForwardsPlainRequestsThroughTheHttpProxy) {
  TestProxy proxy(TestProxy::Protocol::kHttp, server_.Port());
  env_.Set("HTTP_PROXY", proxy.URL("http"));
  server_.Enqueue(text("via proxy"));
  auto c = client(mode("env"));
  Outcome got = get(*c, at("service.test", "/v1/x?y=1"));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "via proxy");
  EXPECT_EQ(proxy.Targets(), Strings{"GET " + at("service.test", "/v1/x?y=1")});
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Path(), "/v1/x");
}

TEST_F(ProxyWire, EnvModeTunnelsTlsRequestsWithConnect) {
  // The tunnel leads to a peer that hangs up, so the TLS handshake fails after the proxy
  // has been asked for the target.
  ClosingServer peer;
  TestProxy proxy(TestProxy::Protocol::kHttp, peer.Port());
  env_.Set("HTTPS_PROXY", proxy.URL("http"));
  env_.Set("HTTP_PROXY", "http://127.0.0.1:1");  // not for TLS requests
  auto c = client(mode("env"));
  Outcome got = get(*c, "https://secure.test:8443/v1");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(proxy.Targets(), Strings{"CONNECT secure.test:8443"});
}

TEST_F(ProxyWire, EnvModeUsesLowerCaseVariablesToo) {
  TestProxy proxy(TestProxy::Protocol::kSocks5, server_.Port());
  env_.Set("http_proxy", proxy.URL("socks5h"));
  server_.Enqueue(text("socks"));
  Outcome got = get(*client(mode("env")), at("lower.test"));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.body, "socks");
  EXPECT_EQ(proxy.Targets(), Strings{hostPort("lower.test")});
}

TEST_F(ProxyWire, LoopbackTargetsGoDirectDespiteProxyVariables) {
  TestProxy proxy(TestProxy::Protocol::kHttp, server_.Port());
  env_.Set("HTTP_PROXY", proxy.URL("http"));
  env_.Set("http_proxy", proxy.URL("http"));
  auto c = client(mode("env"));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    server_.Enqueue(text("direct"));
    Outcome got = get(*c, at(host));
    ASSERT_TRUE(got.ok) << host << ": " << got.error;
    EXPECT_EQ(got.body, "direct");
  }
  EXPECT_EQ(proxy.Targets(), Strings{});
}

TEST_F(ProxyWire, OffModeIgnoresEveryProxyVariable) {
  TestProxy proxy(TestProxy::Protocol::kHttp, server_.Port());
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env_.Set(name, proxy.URL("http"));
  }
  auto c = client(mode("off"));
  // The HTTP library itself would honour http_proxy even for 127.0.0.1.
  server_.Enqueue(text("direct"));
  Outcome got = get(*c, at("127.0.0.1", "/ok"));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.body, "direct");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/ok");
  // A name only the proxy could reach fails when sent direct.
  EXPECT_FALSE(get(*c, at("service.test")).ok);
  EXPECT_EQ(proxy.Targets(), Strings{});
}

TEST_F(ProxyWire, DirectHostsBypassTheProxyBySuffix) {
  TestProxy proxy(TestProxy::Protocol::kHttp, server_.Port());
  env_.Set("HTTP_PROXY", proxy.URL("http"));
  ProxySpec s = mode("env");
  s.DirectHosts = {"localhost"};
  auto c = client(s);
  // "api.localhost" is not a loopback name for the proxy rules, but resolves to 127.0.0.1.
  server_.Enqueue(text("direct"));
  Outcome direct = get(*c, at("api.localhost", "/d"));
  ASSERT_TRUE(direct.ok) << direct.error;
  EXPECT_EQ(direct.body, "direct");
  server_.Enqueue(text("proxied"));
  Outcome proxied = get(*c, at("notlocalhost", "/p"));
  ASSERT_TRUE(proxied.ok) << proxied.error;
  EXPECT_EQ(proxied.body, "proxied");
  EXPECT_EQ(proxy.Targets(), Strings{"GET " + at("notlocalhost", "/p")});
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[0].target, "/d");
}

TEST_F(ProxyWire, CustomProxiesCarryTheirCredentials) {
  const std::string password = "p@ss:w/rd %1";
  TestProxy socks(TestProxy::Protocol::kSocks5, server_.Port(), "bob", password);
  TestProxy http(TestProxy::Protocol::kHttp, server_.Port());
  auto fields = [&](const char* type, int port) {
    ProxySpec s = mode("custom");
    s.Type = type, s.Server = "127.0.0.1", s.Port = port, s.Username = "bob", s.Password = password;
    return s;
  };
  ProxySpec byURL = mode("custom");
  byURL.URL = "socks5h://bob:p%40ss%3Aw%2Frd%20%251@127.0.0.1:" + std::to_string(socks.Port());
  struct Case {
    const char* name;
    ProxySpec spec;
    const TestProxy* proxy;
    std::string host;
    std::string target;  // what the proxy must have been asked for
  };
  const Case cases[] = {
      {"socks5h fields", fields("socks5h", socks.Port()), &socks, "name.test",
       hostPort("name.test")},
      {"socks5h url", byURL, &socks, "name.test", hostPort("name.test")},
      // socks5 resolves locally: the proxy sees the address.
      {"socks5 fields", fields("socks5", socks.Port()), &socks, "192.0.2.10",
       hostPort("192.0.2.10")},
      {"http fields", fields("", http.Port()), &http, "name.test", "GET " + at("name.test", "/b")},
  };
  for (const Case& c : cases) {
    server_.Enqueue(text(c.name));
    Outcome got = get(*client(c.spec), at(c.host, "/b"));
    ASSERT_TRUE(got.ok) << c.name << ": " << got.error;
    EXPECT_EQ(got.body, c.name);
    Strings targets = c.proxy->Targets(), creds = c.proxy->Credentials();
    ASSERT_FALSE(targets.empty()) << c.name;
    ASSERT_FALSE(creds.empty()) << c.name;
    EXPECT_EQ(targets.back(), c.target) << c.name;
    EXPECT_EQ(creds.back(), "bob:" + password) << c.name;
  }
  EXPECT_EQ(socks.Targets().size(), 3u);
  EXPECT_EQ(http.Targets().size(), 1u);
}

TEST_F(ProxyWire, FailuresThroughAProxyNeverShowThePassword) {
  int closedPort;
  {
    ClosingServer gone;  // a port that nothing listens on once this ends
    closedPort = gone.Port();
  }
  ProxySpec s = mode("custom");
  s.URL = "http://bob:hunter2@127.0.0.1:" + std::to_string(closedPort);
  Outcome got = get(*client(s), at("service.test"));
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.error.find("hunter2"), std::string::npos) << got.error;

  env_.Set("HTTPS_PROXY", "http://bob:hunter2@proxy:po");
  got = get(*client(mode("env")), "https://service.test/");
  ASSERT_FALSE(got.ok);
  EXPECT_NE(got.error.find("invalid proxy address"), std::string::npos) << got.error;
  EXPECT_EQ(got.error.find("hunter2"), std::string::npos) << got.error;
}

}  // namespace
}  // namespace tarnwick::netclient
