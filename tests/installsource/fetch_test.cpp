// Guarded fetching with real connections: refusals that make no connection, names with a
// private address among public ones, the recording test proxies (whose own address is
// judged too), and, inside a network namespace of the test's own, a scripted server on a
// TEST-NET address for bodies, statuses, limits and redirects. Nothing here reaches an
// address outside this machine.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "installsource/install_source.h"
#include "support/netns.h"
#include "support/scripted_server.h"
#include "support/test_proxies.h"

namespace tarnwick::installsource {
namespace {

using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using testsupport::TestProxy;

constexpr const char* kTestNet = "203.0.113.10";

ScriptedResponse reply(int status, std::string body = "", std::string location = "") {
  ScriptedResponse r;
  r.status = status;
  if (!location.empty()) r.headers.push_back({"Location", std::move(location)});
  if (!body.empty()) r.body.push_back({std::move(body)});
  return r;
}

installSourceTool toolWith(std::shared_ptr<platform::HttpClient> client) {
  return installSourceTool("/proj", "/home/u", std::move(client), nullptr, nullptr, nullptr);
}

std::string fetchError(const installSourceTool& t, const std::string& url) {
  auto got = t.fetchText(base::Context::Background(), url);
  return got ? "<fetched " + std::to_string(got->size()) + " bytes>" : got.error().message();
}

// A network whose names are the test's own and whose connections go only to loopback
// ports the test names; it counts every connect.
struct scriptedNet {
  std::map<std::string, std::vector<std::string>> names;
  std::map<std::string, int> loopbackFor;  // address -> 127.0.0.1 port
  std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);

  WebNet net() const {
    WebNet n = tool::builtin::DefaultWebNet();
    auto names_ = names;
    auto loop = loopbackFor;
    auto count = connects;
    n.resolve =
        [names_](const base::Context&,
                 const std::string& host) -> std::expected<std::vector<std::string>, base::Error> {
      auto it = names_.find(host);
      if (it == names_.end())
        return base::Fail(base::NewError("lookup " + host + ": no such host"));
      return it->second;
    };
    n.connect = [loop, count](const base::Context& ctx, const std::string& ip,
                              int /*port*/) -> std::expected<int, base::Error> {
      ++*count;
      auto it = loop.find(ip);
      if (it == loop.end()) return base::Fail(base::NewError("test: no route to " + ip));
      return tool::builtin::DefaultWebNet().connect(ctx, "127.0.0.1", it->second);
    };
    return n;
  }
};

TEST(GuardAddresses, Blocked) {
  const std::pair<std::string, bool> cases[] = {
      {"0.0.0.0", true},
      {"0.0.0.1", true},
      {"0.255.255.255", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:0.1.2.3", true},
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"::1", true},
      {"::", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"fe80::1", true},
      {"fc00::1", true},
      {"fd12::1", true},
      {"224.0.0.5", true},
      {"ff02::1", true},
      {"8.8.8.8", false},
      {"203.0.113.10", false},
      {"1.0.0.0", false},
      {"100.128.0.1", false},
      {"172.32.0.1", false},
      {"224.0.1.1", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
      {"not-an-address", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(blockedFetchIP(ip), want) << ip;
}

TEST(GuardedFetch, LoopbackListenerIsNeverContacted) {
  ScriptedServer listener;
  listener.Enqueue(reply(200, "secret"));
  auto t = toolWith(ssrfGuardClient(netclient::ProxySpec{.Mode = "off"}));
  std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/SKILL.md";
  std::string err = fetchError(t, url);
  EXPECT_TRUE(err.starts_with("install_source: source is not readable: " + url + ": ")) << err;
  EXPECT_NE(err.find("refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1)"),
            std::string::npos)
      << err;
  EXPECT_EQ(listener.TotalConnections(), 0u);
}

TEST(GuardedFetch, LiteralInternalAddressesAreRefused) {
  scriptedNet sn;
  auto t = toolWith(ssrfGuardClient(netclient::ProxySpec{.Mode = "off"}, sn.net()));
  for (std::string host : {"0.0.0.1", "0.255.255.255", "100.64.0.1", "[::ffff:10.0.0.1]"}) {
    std::string err = fetchError(t, "http://" + host + ":8080/SKILL.md");
    EXPECT_NE(err.find("refusing to fetch internal address"), std::string::npos) << err;
  }
  EXPECT_EQ(*sn.connects, 0);
}

TEST(GuardedFetch, NameWithOnePrivateAddressIsRefused) {
  scriptedNet sn;
  sn.names["mixed.test"] = {"203.0.113.10", "10.0.0.1"};
  auto t = toolWith(ssrfGuardClient(netclient::ProxySpec{.Mode = "off"}, sn.net()));
  std::string err = fetchError(t, "http://mixed.test/SKILL.md");
  EXPECT_TRUE(
      err.starts_with("install_source: source is not readable: http://mixed.test/SKILL.md: "))
      << err;
  EXPECT_NE(err.find("refusing to fetch internal address mixed.test (resolves to 10.0.0.1)"),
            std::string::npos)
      << err;
  EXPECT_EQ(*sn.connects, 0);
}

TEST(GuardedFetch, DialConnectsTheFirstJudgedAddress) {
  scriptedNet sn;
  sn.names["mixed.test"] = {"203.0.113.10", "10.0.0.1"};
  sn.names["two.test"] = {"203.0.113.7", "203.0.113.8"};
  WebNet net = sn.net();
  std::vector<std::pair<std::string, int>> dialed;
  net.connect = [&dialed](const base::Context&, const std::string& ip,
                          int port) -> std::expected<int, base::Error> {
    dialed.emplace_back(ip, port);
    return ::eventfd(0, EFD_CLOEXEC);
  };
  auto ctx = base::Context::Background();
  auto fd = ssrfDial(ctx, net, "tcp", "two.test:8443");
  ASSERT_TRUE(fd) << fd.error().message();
  ::close(*fd);
  EXPECT_EQ(dialed, (std::vector<std::pair<std::string, int>>{{"203.0.113.7", 8443}}));
  auto refused = ssrfDial(ctx, net, "tcp", "mixed.test:80");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refusing to fetch internal address mixed.test (resolves to 10.0.0.1)");
  auto v6 = ssrfDial(ctx, net, "tcp", "[::1]:80");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "refusing to fetch internal address ::1 (resolves to ::1)");
  EXPECT_FALSE(ssrfDial(ctx, net, "tcp", "two.test"));
  EXPECT_FALSE(ssrfDial(ctx, net, "tcp", "two.test:http"));
  EXPECT_EQ(dialed.size(), 1u);
}

// Records what fetchText hands the client, and fails the request.
class recordingClient final : public platform::HttpClient {
 public:
  std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> Do(
      const base::Context& ctx, const platform::HttpRequest& req) override {
    std::lock_guard lock(mu);
    deadline = ctx.Deadline();
    seen = req;
    return base::Fail(base::NewError("recorded"));
  }
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  platform::HttpRequest seen;
};

TEST(GuardedFetch, DeadlineOfTheCallerIsKept) {
  auto client = std::make_shared<recordingClient>();
  auto t = toolWith(client);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(5));
  auto err = t.fetchText(ctx, "https://x.dev/a.md");
  cancel();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "install_source: source is not readable: https://x.dev/a.md: recorded");
  EXPECT_EQ(client->deadline, ctx.Deadline());

  // Without one, 30 seconds from the call.
  auto before = std::chrono::steady_clock::now();
  (void)t.fetchText(base::Context::Background(), "https://x.dev/a.md");
  auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->deadline);
  EXPECT_GE(*client->deadline, before + std::chrono::seconds(30));
  EXPECT_LE(*client->deadline, after + std::chrono::seconds(30));

  // The one header of its own is the user agent.
  EXPECT_EQ(client->seen.method, "GET");
  ASSERT_EQ(client->seen.headers.Fields().size(), 1u);
  EXPECT_EQ(client->seen.headers.Get("User-Agent"), "tarnwick-install/1.0");
}

TEST(GuardedFetch, MalformedURLHidesThePassword) {
  auto t = toolWith(std::make_shared<recordingClient>());
  std::string err = fetchError(t, "http://user:hunter2@x.dev:99999/a.md");
  EXPECT_TRUE(err.starts_with("install_source: source is not readable: ")) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

TEST(GuardedFetch, ThroughTheRecordingProxies) {
  ScriptedServer server;
  for (auto protocol : {TestProxy::Protocol::kHttp, TestProxy::Protocol::kSocks5}) {
    bool http = protocol == TestProxy::Protocol::kHttp;
    SCOPED_TRACE(http ? "http proxy" : "socks5 proxy");
    TestProxy proxy(protocol, server.Port());
    scriptedNet sn;
    sn.names["proxy.test"] = {"203.0.113.20"};
    sn.names["target.test"] = {"203.0.113.10"};
    sn.names["inside.test"] = {"192.168.7.7"};
    sn.loopbackFor["203.0.113.20"] = proxy.Port();
    std::string proxyURL =
        (http ? "http" : "socks5h") + std::string("://proxy.test:") + std::to_string(proxy.Port());
    auto t = toolWith(
        ssrfGuardClient(netclient::ProxySpec{.Mode = "custom", .URL = proxyURL}, sn.net()));

    // Internal targets are refused before the proxy hears of them.
    for (std::string url : {"http://127.0.0.1:8080/SKILL.md", "http://inside.test/SKILL.md"}) {
      std::string err = fetchError(t, url);
      EXPECT_NE(err.find("refusing to fetch internal address"), std::string::npos) << err;
    }
    EXPECT_TRUE(proxy.Targets().empty());
    EXPECT_EQ(*sn.connects, 0);

    // A public target passes through, pinned to the address that was judged.
    server.Enqueue(reply(200, "---\nname: p\n---\nbody\n"));
    auto got = t.fetchText(base::Context::Background(), "http://target.test/SKILL.md");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "---\nname: p\n---\nbody\n");
    EXPECT_EQ(proxy.Targets(),
              std::vector<std::string>{http ? "CONNECT 203.0.113.10:80" : "203.0.113.10:80"});

    // A redirect hop to an internal address fails at that hop.
    server.Enqueue(reply(302, "", "http://127.0.0.1:9/x"));
    std::string err = fetchError(t, "http://target.test/moved");
    EXPECT_NE(err.find("refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1)"),
              std::string::npos)
        << err;
    EXPECT_EQ(proxy.Targets().size(), 2u);
  }
  ASSERT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "tarnwick-install/1.0");
}

TEST(GuardedFetch, ProxyOnAnInternalAddressFailsEveryFetch) {
  ScriptedServer server;
  TestProxy proxy(TestProxy::Protocol::kHttp, server.Port());
  scriptedNet sn;
  sn.names["target.test"] = {"203.0.113.10"};
  auto t = toolWith(
      ssrfGuardClient(netclient::ProxySpec{.Mode = "custom", .URL = proxy.URL("http")}, sn.net()));
  std::string err = fetchError(t, "http://target.test/SKILL.md");
  EXPECT_NE(err.find("refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1)"),
            std::string::npos)
      << err;
  EXPECT_TRUE(proxy.Targets().empty());
  EXPECT_EQ(server.TotalConnections(), 0u);
}

TEST(GuardedFetch, GuardOverAnotherClient) {
  // A client the guard cannot look into becomes a guarded direct one; a guarded one keeps
  // its settings.
  auto plain = ssrfGuardClient(std::make_shared<recordingClient>());
  auto t = toolWith(plain);
  EXPECT_NE(fetchError(t, "http://127.0.0.1:1/a").find("refusing to fetch internal address"),
            std::string::npos);
  scriptedNet sn;
  sn.names["mixed.test"] = {"203.0.113.10", "10.0.0.1"};
  auto again = ssrfGuardClient(ssrfGuardClient(netclient::ProxySpec{.Mode = "off"}, sn.net()));
  EXPECT_NE(fetchError(toolWith(again), "http://mixed.test/a")
                .find("refusing to fetch internal address mixed.test (resolves to 10.0.0.1)"),
            std::string::npos);
}

// Real connections to a TEST-NET address inside a network namespace of the test's own.
TEST(GuardedFetchNetns, RealConnections) {
  if (!testsupport::InOwnNetworkNamespace({kTestNet})) return;
  ScriptedServer server(kTestNet);
  ScriptedServer loopback;
  auto t = toolWith(ssrfGuardClient(netclient::ProxySpec{.Mode = "off"}));
  std::string base = server.BaseURL();
  auto ctx = base::Context::Background();

  {
    SCOPED_TRACE("a skill file arrives whole");
    std::string skill = "---\nname: pdf\ndescription: d\n---\n" + std::string(5000, 'x') + "\n";
    server.Enqueue(reply(200, skill));
    auto got = t.fetchText(ctx, base + "/SKILL.md");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, skill);
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().back().Header("User-Agent"), "tarnwick-install/1.0");
  }
  {
    SCOPED_TRACE("statuses");
    const std::pair<int, std::string> cases[] = {
        {401, "install_source: authentication required: " + base + "/s.md: HTTP 401"},
        {403, "install_source: authentication required: " + base + "/s.md: HTTP 403"},
        {404, "install_source: source is not readable: " + base + "/s.md: HTTP 404"},
        {500, "install_source: source is not readable: " + base + "/s.md: HTTP 500"},
    };
    for (const auto& [status, want] : cases) {
      server.Enqueue(reply(status, "nope"));
      EXPECT_EQ(fetchError(t, base + "/s.md"), want);
    }
    server.Enqueue(reply(401));
    auto err = t.fetchText(ctx, base + "/s.md");
    ASSERT_FALSE(err);
    EXPECT_TRUE(base::Is(err.error(), ErrAuthRequired()));
  }
  {
    SCOPED_TRACE("the body limit");
    std::string exact(kMaxFetchBytes, 'e');
    server.Enqueue(reply(200, exact));
    auto got = t.fetchText(ctx, base + "/exact");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), kMaxFetchBytes);
    server.Enqueue(reply(200, std::string(3 * 1024 * 1024, 'o')));
    EXPECT_EQ(fetchError(t, base + "/big"), "install_source: source is not readable: " + base +
                                                "/big: body exceeds 2097152 bytes");
  }
  {
    SCOPED_TRACE("redirects are followed hop by hop, and an internal hop fails");
    server.Enqueue(reply(301, "", "/final.md"));
    server.Enqueue(reply(200, "arrived"));
    auto got = t.fetchText(ctx, base + "/first.md");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "arrived");
    std::string internal = "http://127.0.0.1:" + std::to_string(loopback.Port()) + "/x";
    server.Enqueue(reply(302, "", internal));
    std::string err = fetchError(t, base + "/moved");
    EXPECT_NE(err.find("refusing to fetch internal address 127.0.0.1 (resolves to 127.0.0.1)"),
              std::string::npos)
        << err;
    EXPECT_EQ(loopback.TotalConnections(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::installsource
