// URL splitting used for proxy values and request routing.
#include "netclient/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace tarnwick::netclient {
namespace {

TEST(ParseUrl, SplitsHostPortAndUserInformation) {
  struct Case {
    const char* raw;
    const char* hostname;
    const char* port;
    const char* text;      // String()
    const char* redacted;  // Redacted()
  };
  const Case cases[] = {
      {"HTTP://Proxy.Example:3128", "Proxy.Example", "3128", "http://Proxy.Example:3128",
       "http://Proxy.Example:3128"},
      {"socks5h://u%20x:p%3Aw@[fd00::1]:1080/", "fd00::1", "1080",
       "socks5h://u%20x:p%3Aw@[fd00::1]:1080/", "socks5h://u%20x@[fd00::1]:1080/"},
      {"http://:secret@h:1", "h", "1", "http://:secret@h:1", "http://h:1"},
      {"https://user@h/path?q=1#f", "h", "", "https://user@h/path?q=1#f",
       "https://user@h/path?q=1#f"},
      {"http://[::1]", "::1", "", "http://[::1]", "http://[::1]"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.raw);
    ASSERT_TRUE(url.has_value()) << c.raw << ": " << url.error();
    EXPECT_EQ(url->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(url->Port(), c.port) << c.raw;
    EXPECT_EQ(url->String(), c.text) << c.raw;
    EXPECT_EQ(url->Redacted(), c.redacted) << c.raw;
  }
}

TEST(ParseUrl, RejectsUnusableText) {
  const std::pair<const char*, const char*> cases[] = {
      {"://x", "missing protocol scheme"},
      {"http://h:x1", "invalid port \":x1\" after host"},
      {"http://[::1", "missing ']' in host"},
      {"http://h o", "invalid character \" \" in host name"},
      {"http://h%41", "invalid URL escape \"%41\""},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://a\"b@h", "net/url: invalid userinfo"},
      {"http://h\x7f", "net/url: invalid control character in URL"},
      {"a:b/c", ""},  // a scheme with an opaque part parses
      {"x:y", ""},
      {"/x:y", ""},
      {"h:1/", ""},
      {"1h:2", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [raw, want] : cases) {
    auto url = ParseUrl(raw);
    EXPECT_EQ(url ? "" : url.error(), want) << raw;
  }
}

// Hosts the HTTP library would refuse are refused here, so a proxy URL never reaches it
// only to be quoted back whole (password included) in its error.
TEST(ParseUrl, RefusesHostsTheHttpLibraryRefuses) {
  for (char c : std::string_view(",()!$&'*+;=<>\"[]|{}^`\\")) {
    std::string host = std::string("proxy") + c + "corp";
    auto url = ParseUrl("http://user:pw@" + host + ":3128");
    ASSERT_FALSE(url.has_value()) << host;
    EXPECT_EQ(url.error(),
              "invalid character " + base::GoQuote(std::string(1, c)) + " in host name")
        << host;
  }
  const std::pair<const char*, const char*> cases[] = {
      {"http://a:b:3128", "invalid character \":\" in host name"},
      {"http://proxy:65536", "invalid port \":65536\" after host"},
      {"http://proxy:99999999999", "invalid port \":99999999999\" after host"},
      {"http://[zz]:3128", "invalid IPv6 address \"zz\" in host"},
      {"http://[1.2.3.4]:3128", "invalid IPv6 address \"1.2.3.4\" in host"},
      {"http://[::1%25]:1", "invalid IPv6 zone \"%25\" in host"},
      {"http://[::1%25e/th]:1", "missing ']' in host"},
      // Accepted by both.
      {"http://proxy:65535", ""},
      {"http://proxy:00080", ""},
      {"http://proxy:", ""},
      {"http://pro_xy-1.corp~:1", ""},
      {"http://[::ffff:1.2.3.4]:1", ""},
      {"http://[fe80::1%25eth0]:1", ""},
      {"http://[fe80::1%eth0]:1", ""},
      {"http://caf%C3%A9.example", ""},
      {"http://caf\xc3\xa9.example", ""},
  };
  for (const auto& [raw, want] : cases) {
    auto url = ParseUrl(raw);
    EXPECT_EQ(url ? "" : url.error(), want) << raw;
  }
}

// A password holding an unencoded "/", "?" or "#" ends the authority early, so its bytes
// land where reasons used to quote them (port, path, fragment); a bad escape in it was
// quoted too. Every reason now describes the problem without them.
TEST(ParseUrl, ReasonsNeverQuoteUserInformation) {
  struct Case {
    std::string raw;
    std::string secret;
    const char* reason;  // the start of the reason
  };
  const Case cases[] = {
      {"http://user:S3cr/3tPw@proxy:3128", "S3cr", "invalid port after host (not shown"},
      {"http://user:S3cr#3tPw@proxy:3128", "S3cr", "invalid port after host (not shown"},
      {"http://user:S3cr?3tPw@proxy:3128", "S3cr", "invalid port after host (not shown"},
      {"http://user:a/b?c@proxy:3128", "a/b?c", "invalid port after host (not shown"},
      {"http://user:%zz@proxy:3128", "%zz", "invalid URL escape (not shown"},
      {"http://user:S3%zzPw@proxy:3128", "%zz", "invalid URL escape (not shown"},
      {"http://user:ab/c%zz@proxy:3128", "%zz", "invalid port after host (not shown"},
      {"http://us er:S3cr/3tPw@proxy:3128", "S3cr", "invalid port after host (not shown"},
      {"http://user:pw/x%zzy@proxy:3128", "%zz", "invalid port after host (not shown"},
      {"http://user:pw@h/x#S3%zz@y", "%zz", "invalid URL escape (not shown"},
      {"http://user:S3(r/3tPw@proxy:3128", "S3(r", "invalid port after host (not shown"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.raw);
    ASSERT_FALSE(url.has_value()) << c.raw;
    EXPECT_TRUE(url.error().starts_with(c.reason)) << c.raw << ": " << url.error();
    EXPECT_EQ(url.error().find(c.secret), std::string::npos) << c.raw << ": " << url.error();
  }
  // Pieces outside the user information are still quoted.
  for (const auto& [raw, want] :
       {std::pair{"http://user:pw@proxy:x1", "invalid port \":x1\" after host"},
        std::pair{"http://user:pw@h/%zz", "invalid URL escape \"%zz\""}}) {
    auto url = ParseUrl(raw);
    EXPECT_EQ(url ? "" : url.error(), want) << raw;
  }
}

TEST(CheckHost, AppliesTheHostRulesOfParseUrl) {
  auto reason = [](std::string_view host) {
    auto ok = CheckHost(host);
    return ok ? std::string() : ok.error();
  };
  EXPECT_EQ(reason("proxy.corp:3128"), "");
  EXPECT_EQ(reason("[::1]:1080"), "");
  EXPECT_EQ(reason("proxy,corp:3128"), "invalid character \",\" in host name");
  // A pasted "user:password@host" is refused without quoting the password.
  std::string pasted = reason("user:S3cr3tPw@proxy:3128");
  EXPECT_NE(pasted, "");
  EXPECT_EQ(pasted.find("S3cr"), std::string::npos) << pasted;
}

TEST(RedactURLText, DropsThePasswordOfTextThatDoesNotParse) {
  EXPECT_EQ(RedactURLText("http://bob:pw@[::1"), "http://bob@[::1");
  EXPECT_EQ(RedactURLText("bob:p/w@proxy:x"), "bob@proxy:x");
  EXPECT_EQ(RedactURLText("http://:pw@h"), "http://h");
  EXPECT_EQ(RedactURLText("http://h:1/x"), "http://h:1/x");
}

}  // namespace
}  // namespace tarnwick::netclient
