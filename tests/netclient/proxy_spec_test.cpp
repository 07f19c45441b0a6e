// Mode names, validation of custom proxy settings and the diagnostic summary.
#include <gtest/gtest.h>

#include <string>

#include "netclient/netclient.h"

namespace tarnwick::netclient {
namespace {

TEST(NormalizeMode, KnownModesElseAuto) {
  const std::pair<const char*, const char*> cases[] = {
      {" Custom ", "custom"}, {"ENV", "env"}, {"off", "off"},   {"\toff\n", "off"},
      {"system", "auto"},     {"", "auto"},   {"auto", "auto"}, {"direct", "auto"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeMode(in), want) << '"' << in << '"';
}

ProxySpec custom() {
  ProxySpec s;
  s.Mode = "custom";
  return s;
}

TEST(Validate, CustomSettingsFailWithTheirExactMessage) {
  struct Case {
    const char* name;
    ProxySpec spec;
    const char* want;
  };
  auto with = [](auto edit) {
    ProxySpec s = custom();
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"port zero", with([](ProxySpec& s) { s.Server = "proxy"; }),
       "network proxy port must be 1..65535"},
      {"port too large", with([](ProxySpec& s) { s.Server = "proxy", s.Port = 65536; }),
       "network proxy port must be 1..65535"},
      {"server before port", with([](ProxySpec& s) { s.Server = "  "; }),
       "network proxy server is required when proxy_mode = custom"},
      {"type kept as given", with([](ProxySpec& s) {
         s.Type = " FTP ";
         s.Server = "p";
         s.Port = 1;
       }),
       "network proxy type \" FTP \": must be http|https|socks5|socks5h"},
      {"type before server", with([](ProxySpec& s) { s.Type = "socks4"; }),
       "network proxy type \"socks4\": must be http|https|socks5|socks5h"},
      {"url scheme", with([](ProxySpec& s) { s.URL = "FTP://proxy:21"; }),
       "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
      {"url without scheme", with([](ProxySpec& s) { s.URL = "proxy.example"; }),
       "network proxy_url scheme \"\": must be http|https|socks5|socks5h"},
      {"url host", with([](ProxySpec& s) { s.URL = "http://:8080"; }),
       "network proxy_url host is required"},
      {"url parse", with([](ProxySpec& s) { s.URL = "http://[::1:8080"; }),
       "network proxy_url: parse \"http://[::1:8080\": missing ']' in host"},
      {"url port", with([](ProxySpec& s) { s.URL = "http://proxy:80a"; }),
       "network proxy_url: parse \"http://proxy:80a\": invalid port \":80a\" after host"},
      // Hosts the HTTP library refuses are refused here, with the password left out.
      {"url host character",
       with([](ProxySpec& s) { s.URL = "http://user:S3cr3tPw@proxy,corp:3128"; }),
       "network proxy_url: parse \"http://user@proxy,corp:3128\": invalid character \",\" in "
       "host name"},
      {"url port range", with([](ProxySpec& s) { s.URL = "http://proxy:65536"; }),
       "network proxy_url: parse \"http://proxy:65536\": invalid port \":65536\" after host"},
      {"server character", with([](ProxySpec& s) {
         s.Server = "proxy,corp", s.Port = 3128, s.Username = "user", s.Password = "S3cr3tPw";
       }),
       "network proxy server \"proxy,corp\": invalid character \",\" in host name"},
      {"server with user information",
       with([](ProxySpec& s) { s.Server = "user:S3cr3tPw@proxy", s.Port = 3128; }),
       "network proxy server \"user@proxy\": invalid IPv6 address in host (not shown: it may be "
       "part of a password; write / ? # @ % in a password percent-encoded)"},
      {"url control character", with([](ProxySpec& s) { s.URL = "http://proxy\x01:80"; }),
       "network proxy_url: parse \"http://proxy\\x01:80\": net/url: invalid control character in "
       "URL"},
  };
  for (const Case& c : cases) {
    base::Status st = Validate(c.spec);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // Every constructor reports the same error.
    auto client = NewHTTPClient({}, {}, {}, {}, c.spec);
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
    auto fn = ProxyFunc(c.spec);
    ASSERT_FALSE(fn.has_value()) << c.name;
    EXPECT_EQ(fn.error().message(), c.want) << c.name;
  }
}

TEST(Validate, OnlyCustomSettingsCanBeInvalid) {
  for (const char* mode : {"", "auto", "env", "off"}) {
    ProxySpec s;
    s.Mode = mode;
    s.Type = "gopher";  // custom fields are not looked at in other modes
    EXPECT_TRUE(Validate(s).has_value()) << mode;
  }
}

TEST(Summary, DescribesEachModeWithoutThePassword) {
  struct Case {
    const char* name;
    ProxySpec spec;
    const char* want;
  };
  auto with = [](auto edit) {
    ProxySpec s = custom();
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"env",
       [] {
         ProxySpec s;
         s.Mode = "env";
         return s;
       }(),
       "env"},
      {"off",
       [] {
         ProxySpec s;
         s.Mode = " OFF";
         return s;
       }(),
       "off (direct)"},
      {"auto", ProxySpec{}, "auto (env)"},
      {"fields", with([](ProxySpec& s) {
         s.Server = "proxy.local";
         s.Port = 3128;
       }),
       "custom (http://proxy.local:3128)"},
      {"user and password", with([](ProxySpec& s) {
         s.Type = "SOCKS5H", s.Server = "p", s.Port = 1080, s.Username = "bob",
         s.Password = "s3cr3t";
       }),
       "custom (socks5h://bob@p:1080)"},
      {"ipv6 server", with([](ProxySpec& s) { s.Server = "::1", s.Port = 1080; }),
       "custom (http://[::1]:1080)"},
      {"bracketed ipv6 server", with([](ProxySpec& s) { s.Server = "[fd00::2]", s.Port = 8080; }),
       "custom (http://[fd00::2]:8080)"},
      {"escaped user", with([](ProxySpec& s) { s.Server = "p", s.Port = 1, s.Username = "a b@c"; }),
       "custom (http://a%20b%40c@p:1)"},
      {"url wins over fields", with([](ProxySpec& s) {
         s.URL = " https://alice:pw@gw.example:8443 ";
         s.Type = "bogus", s.Server = "ignored", s.Port = 0, s.Username = "u", s.Password = "p";
       }),
       "custom (https://alice@gw.example:8443)"},
      {"url with empty user", with([](ProxySpec& s) { s.URL = "http://:pw@gw:1"; }),
       "custom (http://gw:1)"},
      {"invalid", with([](ProxySpec& s) { s.Server = "p"; }), "custom (invalid)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Summary(c.spec), c.want) << c.name;
}

TEST(Validate, ErrorsNeverShowThePassword) {
  ProxySpec s = custom();
  s.URL = "http://bob:hunter2@[::1";
  base::Status st = Validate(s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "network proxy_url: parse \"http://bob@[::1\": missing ']' in host");
  s.URL = "http://bob:hunter2@proxy:port";
  st = Validate(s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace tarnwick::netclient
