/*
 * Tests the proxy lookup: parseProxyList picks the entry for a scheme from a proxy list string,
 * hostProxyURL turns one address into an http URL, bypassed matches a host against a bypass list,
 * and ForURLIn combines a Store's user settings with its automatic configuration. FakeStore
 * returns fixed settings and a fixed automatic list and records every automatic-configuration
 * call, so the tests can check when discovery is consulted.
 */
#include "sysproxy/sysproxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::sysproxy {
namespace {

using Opt = std::optional<std::string>;

TEST(ParseProxyList, PicksTheSchemeEntryOrTheFirstBareEntry) {
  struct Case {
    const char* list;
    const char* scheme;
    Opt want;
  };
  // Entries are split on semicolons and whitespace, and empties are dropped. An entry for the
  // asked scheme beats the first bare entry, an entry for another scheme such as socks is never
  // used, and a matching entry with an empty value answers nothing without falling back. Every
  // answer in this table is an http URL.
  const Case cases[] = {
      {"http=p1:8080;https=p2:8443", "https", "http://p2:8443"},
      {"http=p1:8080;https=p2:8443", "http", "http://p1:8080"},
      {"HTTPS=p2:8443", "https", "http://p2:8443"},  // scheme names ignore case
      {"proxy:3128", "https", "http://proxy:3128"},
      {"proxy:3128", "ftp", "http://proxy:3128"},
      {"socks=s:1080", "https", std::nullopt},
      {"first:1 second:2", "http", "http://first:1"},       // the first bare entry wins
      {"bare:1;https=tls:2", "https", "http://tls:2"},      // a scheme entry beats the default
      {" \t\r\n;http=p:1 ;", "http", "http://p:1"},         // every separator, empties dropped
      {"https=socks5://s:1080", "https", "http://s:1080"},  // the written scheme is dropped
      {"https=;bare:9", "https", std::nullopt},             // the first match answers at once
      {"", "http", std::nullopt},
      {"; ;", "http", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseProxyList(c.list, c.scheme), c.want) << c.list << " / " << c.scheme;
  }
}

// Surrounding spaces are trimmed, a written scheme is replaced by http, a trailing path is
// dropped, and an address with no host gives nothing.
TEST(HostProxyURL, MakesAnHttpProxyOfTheAddress) {
  EXPECT_EQ(hostProxyURL("  p:80 "), "http://p:80");
  EXPECT_EQ(hostProxyURL("https://p:443"), "http://p:443");
  EXPECT_EQ(hostProxyURL("http://"), std::nullopt);
  EXPECT_EQ(hostProxyURL(""), std::nullopt);
  // A trailing path is not part of a proxy address.
  EXPECT_EQ(hostProxyURL("http://p:8080/"), "http://p:8080");
}

TEST(Bypassed, LocalWildcardAndExactEntries) {
  struct Case {
    const char* host;
    const char* list;
    bool want;
  };
  // In these cases <local> matches dotless names in any case, and *.suffix needs at least one
  // label before the suffix, so the bare suffix does not match.
  const Case cases[] = {
      {"localhost", "<local>", true},
      {"intranet", "<LOCAL>", true},
      {"example.com", "<local>", false},
      {"a.corp.example", "*.corp.example", true},
      {"corp.example", "*.corp.example", false},
      {"anything.at.all", "*", true},
      {"Host.Example", "host.example", true},  // host and entries compare in lower case
      {"host.example", "other;host.example", true},
      {"host.example", "host.example:80", false},  // ports match only literally
      {"a.host.example", "a.*.example", false},    // inner wildcards match only literally
      {"", "*", false},                            // an empty host is never bypassed
      {"  ", "<local>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypassed(c.host, c.list), c.want) << c.host << " / " << c.list;
  }
}

// A store with fixed settings that records the automatic-configuration calls it gets.
class FakeStore final : public Store {
 public:
  std::optional<UserProxySettings> settings;
  Opt autoList;
  struct Call {
    std::string url;
    Opt script;
  };
  // Mutable because AutoProxyList is const in the Store interface but must still record each call.
  mutable std::vector<Call> calls;

  std::optional<UserProxySettings> UserSettings() const override { return settings; }
  Opt AutoProxyList(std::string_view url, const Opt& scriptURL) const override {
    calls.push_back({std::string(url), scriptURL});
    return autoList;
  }
};

// With no automatic detection and no script address the store is never asked for an automatic
// list; the scheme and host are compared in lower case, so the upper-case URL with user info still
// picks the https entry.
TEST(ForURLIn, ManualListRespectsTheBypassList) {
  FakeStore store;
  store.settings = UserProxySettings{.proxy = "http=p1:80;https=p2:443", .proxyBypass = "*.corp"};
  EXPECT_EQ(ForURLIn(store, "https://api.example.com/v1"), "http://p2:443");
  EXPECT_EQ(ForURLIn(store, "http://api.example.com:8080/v1"), "http://p1:80");
  EXPECT_EQ(ForURLIn(store, "HTTPS://USER@API.EXAMPLE.COM"), "http://p2:443");
  EXPECT_EQ(ForURLIn(store, "https://git.corp/x"), std::nullopt);
  EXPECT_EQ(ForURLIn(store, ""), std::nullopt);
  EXPECT_TRUE(store.calls.empty());
}

// The manual bypass list does not stop automatic detection: the bypassed host is still looked up,
// with no script address, and the http request takes the bare pac entry from the returned list.
TEST(ForURLIn, BypassedHostStillAsksAutomaticDiscovery) {
  FakeStore store;
  store.settings =
      UserProxySettings{.autoDetect = true, .proxy = "manual:1", .proxyBypass = "<local>"};
  store.autoList = "ftp=f:21; pac:8080";
  EXPECT_EQ(ForURLIn(store, "http://intranet/page"), "http://pac:8080");
  ASSERT_EQ(store.calls.size(), 1u);
  EXPECT_EQ(store.calls[0].url, "http://intranet/page");
  EXPECT_EQ(store.calls[0].script, std::nullopt);
}

TEST(ForURLIn, ScriptAddressIsHandedToAutoConfiguration) {
  FakeStore store;
  store.settings = UserProxySettings{.autoConfigURL = "http://wpad/proxy.pac"};
  store.autoList = "https=secure:443";
  EXPECT_EQ(ForURLIn(store, "https://example.com"), "http://secure:443");
  // The automatic list has only an https entry, so the http URL gets nothing, though the store is
  // still asked.
  EXPECT_EQ(ForURLIn(store, "http://example.com"), std::nullopt);
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(store.calls[0].script, "http://wpad/proxy.pac");
}

TEST(ForURLIn, NothingWhenTheSystemGivesNothing) {
  FakeStore store;
  EXPECT_EQ(ForURLIn(store, "https://example.com"), std::nullopt);  // settings unreadable

  store.settings = UserProxySettings{.autoDetect = true};
  store.autoList = std::nullopt;  // discovery failed
  EXPECT_EQ(ForURLIn(store, "https://example.com"), std::nullopt);
  store.autoList = "";  // discovery returned an empty list
  EXPECT_EQ(ForURLIn(store, "https://example.com"), std::nullopt);

  store.settings = UserProxySettings{.proxy = ""};  // manual list set but empty, no discovery
  EXPECT_EQ(ForURLIn(store, "https://example.com"), std::nullopt);
  // Only the two automatic-detection lookups reach the store; missing settings and an empty manual
  // list make no call.
  EXPECT_EQ(store.calls.size(), 2u);
}

TEST(ForURL, ThisSystemHasNoProxyStore) {
  // On this build the system store reads no settings, so ForURL finds no proxy.
  EXPECT_EQ(ForURL("https://example.com/"), std::nullopt);
  EXPECT_FALSE(SystemStore().UserSettings().has_value());
}

}  // namespace
}  // namespace tarnwick::sysproxy
