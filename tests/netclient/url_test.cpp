// URL splitting used for proxy values and request routing.
#include "netclient/url.h"

#include <gtest/gtest.h>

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

TEST(RedactURLText, DropsThePasswordOfTextThatDoesNotParse) {
  EXPECT_EQ(RedactURLText("http://bob:pw@[::1"), "http://bob@[::1");
  EXPECT_EQ(RedactURLText("bob:p/w@proxy:x"), "bob@proxy:x");
  EXPECT_EQ(RedactURLText("http://:pw@h"), "http://h");
  EXPECT_EQ(RedactURLText("http://h:1/x"), "http://h:1/x");
}

}  // namespace
}  // namespace tarnwick::netclient
