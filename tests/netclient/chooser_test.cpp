// Which proxy each mode picks for a request, from the variables and settings it was
// built with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netclient/netclient.h"
#include "netclient/proxy_rules.h"
#include "proxy_modes.h"
#include "support/env_override.h"

namespace tarnwick::netclient {
namespace {

using testing::mode;

// The chooser's answer for url: the proxy, "" for direct, or "error: <message>".
std::string choose(const platform::ProxyChooser& chooser, const std::string& url) {
  if (!chooser) return "";
  platform::HttpRequest req;
  req.url = url;
  auto got = chooser(req);
  return got ? *got : "error: " + got.error().message();
}

platform::ProxyChooser mustChooser(const ProxySpec& spec) {
  auto fn = ProxyFunc(spec);
  EXPECT_TRUE(fn.has_value()) << fn.error().message();
  return fn ? *fn : platform::ProxyChooser();
}

TEST(EnvMode, PlainAndTlsRequestsUseTheirOwnVariable) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTP_PROXY", "http://plain:3128");
  env.Set("HTTPS_PROXY", "socks5h://tls:1080");
  auto chooser = mustChooser(mode("env"));
  EXPECT_EQ(choose(chooser, "http://api.example.com/v1"), "http://plain:3128");
  EXPECT_EQ(choose(chooser, "https://api.example.com/v1"), "socks5h://tls:1080");
  EXPECT_EQ(choose(chooser, "HTTPS://API.EXAMPLE.COM"), "socks5h://tls:1080");
}

TEST(EnvMode, UpperCaseNamesWinAndEmptyValuesCountAsUnset) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "https://h.example",
       "http://upper:1"},
      {{{"https_proxy", "http://lower:2"}}, "https://h.example", "http://lower:2"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}},
       "https://h.example",
       "http://lower:2"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       "http://h.example",
       "http://upper:1"},
      {{{"http_proxy", "http://lower:2"}}, "http://h.example", "http://lower:2"},
      // No HTTPS_PROXY: TLS requests go direct even with HTTP_PROXY set.
      {{{"HTTP_PROXY", "http://upper:1"}}, "https://h.example", ""},
      // A value without a scheme is an HTTP proxy.
      {{{"HTTPS_PROXY", "corp-proxy:8080"}}, "https://h.example", "http://corp-proxy:8080"},
      {{{"HTTPS_PROXY", "http://u:p%40ss@proxy:8080"}},
       "https://h.example",
       "http://u:p%40ss@proxy:8080"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "h.example"}, {"no_proxy", ""}},
       "https://h.example",
       ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "h.example"}},
       "https://h.example",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "h.example"}}, "https://h.example", ""},
  };
  for (const Case& c : cases) {
    testsupport::EnvOverride env{testsupport::kProxyVariables};
    std::string label;
    for (const auto& [name, value] : c.vars) {
      env.Set(name, value);
      label += std::string(name) + "=" + value + " ";
    }
    EXPECT_EQ(choose(mustChooser(mode("env")), c.url), c.want) << label << c.url;
  }
}

TEST(EnvMode, VariablesAreReadWhenTheChooserIsBuilt) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTPS_PROXY", "http://first:1");
  auto chooser = mustChooser(mode("env"));
  env.Set("HTTPS_PROXY", "http://second:2");
  EXPECT_EQ(choose(chooser, "https://h.example"), "http://first:1");
}

TEST(EnvMode, LoopbackAndLocalhostNeverUseAProxy) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTP_PROXY", "http://p:1");
  env.Set("HTTPS_PROXY", "http://p:1");
  auto chooser = mustChooser(mode("env"));
  for (const char* url :
       {"http://localhost:8080/x", "https://LOCALHOST/", "http://127.0.0.1:1/", "http://127.1.2.3/",
        "http://[::1]:8080/", "https://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(choose(chooser, url), "") << url;
  }
  EXPECT_EQ(choose(chooser, "http://128.0.0.1/"), "http://p:1");
  EXPECT_EQ(choose(chooser, "http://localhost.example/"), "http://p:1");
}

TEST(EnvMode, UnusableProxyValuesFailOnlyTheRequestsThatUseThem) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTPS_PROXY", "http://user:hunter2@[::1");
  env.Set("HTTP_PROXY", "ftp://files:21");
  env.Set("NO_PROXY", "skip.example");
  auto chooser = mustChooser(mode("env"));
  std::string tls = choose(chooser, "https://h.example");
  EXPECT_EQ(
      tls, "error: invalid proxy address \"http://user@[::1\" in HTTPS_PROXY: missing ']' in host");
  EXPECT_EQ(choose(chooser, "http://h.example"),
            "error: unsupported proxy scheme \"ftp\" in HTTP_PROXY");
  EXPECT_EQ(choose(chooser, "https://skip.example"), "");
  EXPECT_EQ(choose(chooser, "https://localhost"), "");
}

TEST(NoProxyList, ConventionalMatching) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool want;
  };
  const Case cases[] = {
      {"*", "anything.example", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {".example.com", "example.com", "443", false},
      {"*.example.com", "a.b.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {" Example.COM ", "example.com", "80", true},
      {"a.example, b.example", "b.example", "80", true},
      {",,", "b.example", "80", false},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "443", false},
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.1.2.3:8080", "10.1.2.3", "80", false},
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.1.77/24", "192.168.1.5", "80", true},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"fd00::/8", "10.0.0.1", "443", false},
      {"::2", "::2", "443", true},
      {"[::2]:8443", "::2", "8443", true},
      {"[::2]:8443", "::2", "443", false},
      {":8080", "example.com", "8080", false},  // an entry without a host is ignored
      {"*, example.org", "x.test", "1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyList(c.list).Matches(c.host, c.port), c.want)
        << "'" << c.list << "' vs " << c.host << ":" << c.port;
  }
}

TEST(OffMode, IgnoresEveryVariableAndDirectHosts) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTP_PROXY", "http://p:1");
  env.Set("HTTPS_PROXY", "http://p:1");
  env.Set("http_proxy", "http://p:1");
  ProxySpec s = mode("off");
  s.DirectHosts = {"example.com"};
  auto fn = ProxyFunc(s);
  ASSERT_TRUE(fn.has_value());
  EXPECT_FALSE(static_cast<bool>(*fn)) << "off must install no chooser";
}

TEST(DirectHosts, HostAndItsSubdomainsGoDirectButNotMereLetterSuffixes) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTP_PROXY", "http://p:1");
  env.Set("HTTPS_PROXY", "http://p:1");
  ProxySpec s = mode("env");
  s.DirectHosts = {" Example.COM ", "", "  ", "internal"};
  auto chooser = mustChooser(s);
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://example.com/v1", ""},
      {"https://EXAMPLE.com:8443/v1", ""},
      {"http://api.example.com/", ""},
      {"https://deep.api.example.com/", ""},
      {"https://badexample.com/", "http://p:1"},
      {"https://example.com.evil.test/", "http://p:1"},
      {"http://internal/", ""},
      {"http://notinternal/", "http://p:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(choose(chooser, c.url), c.want) << c.url;
}

TEST(DirectHosts, OnlyBlankEntriesLeaveTheModeAlone) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTPS_PROXY", "http://p:1");
  ProxySpec s = mode("env");
  s.DirectHosts = {"", " "};
  EXPECT_EQ(choose(mustChooser(s), "https://example.com"), "http://p:1");
}

TEST(CustomMode, OneProxyForEverythingExceptItsNoProxyList) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTPS_PROXY", "http://from-env:1");  // ignored in custom mode
  env.Set("NO_PROXY", "*");                     // ignored too
  ProxySpec s = mode("custom");
  s.Type = "socks5";
  s.Server = "10.0.0.5";
  s.Port = 1080;
  s.Username = "bob";
  s.Password = "p@ss:w/rd";
  s.NoProxy = "  intranet.example,10.0.0.0/8  ";
  s.DirectHosts = {"direct.example"};
  auto chooser = mustChooser(s);
  const std::string proxy = "socks5://bob:p%40ss%3Aw%2Frd@10.0.0.5:1080";
  EXPECT_EQ(choose(chooser, "https://api.example.com"), proxy);
  EXPECT_EQ(choose(chooser, "http://api.example.com"), proxy);
  EXPECT_EQ(choose(chooser, "https://wiki.intranet.example"), "");
  EXPECT_EQ(choose(chooser, "http://10.2.3.4/"), "");
  EXPECT_EQ(choose(chooser, "https://a.direct.example"), "");
  EXPECT_EQ(choose(chooser, "http://localhost:11434/"), "");
}

TEST(AutoMode, EnvironmentFirstThenTheSystemWhichHasNothingHere) {
  {
    testsupport::EnvOverride env{testsupport::kProxyVariables};
    env.Set("https_proxy", "http://lower:9");
    auto chooser = mustChooser(mode("system"));
    EXPECT_EQ(choose(chooser, "https://h.example"), "http://lower:9");
    EXPECT_EQ(choose(chooser, "http://h.example"), "");
  }
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  EXPECT_EQ(choose(mustChooser(mode("")), "https://h.example"), "");
}

TEST(Choosers, UnparsableRequestURLsFailWithoutShowingAPassword) {
  testsupport::EnvOverride env{testsupport::kProxyVariables};
  env.Set("HTTPS_PROXY", "http://p:1");
  for (const char* m : {"env", "auto", "custom"}) {
    ProxySpec s = mode(m);
    s.Server = "p";
    s.Port = 1;
    std::string got = choose(mustChooser(s), "https://user:hunter2@host:port/");
    EXPECT_EQ(got, "error: parse \"https://user@host:port/\": invalid port \":port\" after host")
        << m;
  }
}

}  // namespace
}  // namespace tarnwick::netclient
