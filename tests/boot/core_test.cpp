// The workspace root, provider construction, the effort override and the fixed texts.
#include "boot/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "boot_fixture.h"
#include "config/effort.h"
#include "provider/openai/openai.h"

namespace tarnwick::boot {
namespace {

class CoreTest : public testutil::BootTest {};

TEST_F(CoreTest, GitMarkerIsADirectoryOrARegularFile) {
  tmp_.mkdir("m/dir/.git");
  tmp_.write("m/file/.git", "gitdir: /elsewhere\n");
  tmp_.mkdir("m/fifo");
  ASSERT_EQ(::mkfifo(tmp_.path("m/fifo/.git").c_str(), 0600), 0);
  tmp_.mkdir("m/link");
  ASSERT_EQ(::symlink(tmp_.path("m/dir/.git").c_str(), tmp_.path("m/link/.git").c_str()), 0);
  tmp_.mkdir("m/dangling");
  ASSERT_EQ(::symlink("/nonexistent/x", tmp_.path("m/dangling/.git").c_str()), 0);
  struct Case {
    std::string dir;
    bool marker;
  } cases[] = {{"dir", true},  {"file", true},      {"fifo", false},
               {"link", true}, {"dangling", false}, {"missing", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isGitMarker(tmp_.path("m/" + c.dir + "/.git")), c.marker) << c.dir;
  }
}

// A non-empty root is returned unchanged. An empty one searches upward from the working directory
// for the nearest .git marker. nearestGitRoot also reports whether a marker was found; "../../.."
// from repo/a/b/c is repo itself.
TEST_F(CoreTest, WorkspaceRoot) {
  tmp_.write("repo/.git", "gitdir: /elsewhere\n");  // a linked work tree's marker file
  std::string deep = tmp_.mkdir("repo/a/b/c");
  tmp_.mkdir("plain/x");
  EXPECT_EQ(resolveWorkspaceRoot("rel/dir"), "rel/dir") << "a given root is used as given";
  InDir(deep, [&] {
    EXPECT_EQ(resolveWorkspaceRoot(""), tmp_.path("repo"));
    EXPECT_EQ(nearestGitRoot("."), (std::pair<std::string, bool>{tmp_.path("repo"), true}));
    EXPECT_EQ(nearestGitRoot("../../.."), (std::pair<std::string, bool>{tmp_.path("repo"), true}));
  });
  // No marker anywhere above: the working directory itself (this temp tree is not in git).
  InDir(tmp_.path("plain/x"), [&] {
    // The check is skipped when the temporary folder itself sits under a git tree, since a marker
    // would then be found above it.
    if (nearestGitRoot(".").second) GTEST_SKIP() << "the temporary folder lies inside a git tree";
    EXPECT_EQ(resolveWorkspaceRoot(""), tmp_.path("plain/x"));
  });
}

// Provider names are joined with "/", here "a/b", and the error matches errUnknownModel through
// base::Is. With no providers, the joined name list is empty.
TEST_F(CoreTest, UnknownModelMessageNamesTheProvidersJoinedBySlash) {
  config::Config cfg;
  cfg.Providers = {config::ProviderEntry{.Name = "a"}, config::ProviderEntry{.Name = "b"}};
  base::Error err = unknownModelError(cfg, "nope/x");
  EXPECT_EQ(err.message(),
            "unknown model \"nope/x\" (configured: a/b); note: defining [[providers]] replaces the "
            "built-in presets, so add a [[providers]] entry for it or use a configured name, or "
            "run `tarnwick setup` to reconfigure");
  EXPECT_TRUE(base::Is(err, errUnknownModel()));
  EXPECT_EQ(providerNames(config::Config{}), "");
}

// No override leaves the entry alone, and any other value becomes the effort as given, blanks
// included. Only the exact kind "anthropic" with an empty thinking gets "adaptive"; a set
// thinking, even " ", is kept.
TEST_F(CoreTest, EffortOverride) {
  struct Case {
    std::string what;
    std::string kind;
    std::string thinking;
    std::optional<std::string> effort;
    std::string wantEffort;
    std::string wantThinking;
  } cases[] = {
      {"anthropic without thinking", "anthropic", "", "high", "high", "adaptive"},
      {"anthropic with thinking", "anthropic", "enabled", "high", "high", "enabled"},
      {"blank override", "anthropic", " ", "  ", "  ", " "},
      {"openai", "openai", "", "high", "high", ""},
      {"kind compared exactly", "Anthropic", "", "high", "high", ""},
      {"no override", "anthropic", "", std::nullopt, "low", ""},
  };
  for (const Case& c : cases) {
    config::ProviderEntry e{.Name = "p", .Kind = c.kind, .Thinking = c.thinking, .Effort = "low"};
    applyEffortOverride(e, c.effort);
    EXPECT_EQ(e.Effort, c.wantEffort) << c.what;
    EXPECT_EQ(e.Thinking, c.wantThinking) << c.what;
  }
}

// Name, URL and model are copied, and the key is read from the named environment variable. Extra
// holds exactly five keys, listed here alphabetically. Its effort is EffectiveEffort of the entry,
// and the proxy is stored as a typed ProxySpec.
TEST_F(CoreTest, ProviderConfigCarriesExactlyTheFiveExtraKeys) {
  env_.Set("TW_BOOT_KEY", "sk-test");
  config::ProviderEntry e{.Name = "local",
                          .Kind = "openai",
                          .BaseURL = "http://127.0.0.1:1/v1",
                          .Model = "m",
                          .APIKeyEnv = "TW_BOOT_KEY",
                          .Thinking = "enabled",
                          .Effort = "high",
                          .ReasoningProtocol = "openai"};
  netclient::ProxySpec proxy;
  proxy.Mode = "custom";
  proxy.URL = "http://proxy.invalid:8080";
  provider::Config pc = providerConfig(e, proxy);
  EXPECT_EQ(pc.Name, "local");
  EXPECT_EQ(pc.BaseURL, "http://127.0.0.1:1/v1");
  EXPECT_EQ(pc.Model, "m");
  EXPECT_EQ(pc.APIKey, "sk-test");
  std::vector<std::string> keys;
  for (const auto& [k, v] : pc.Extra) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key_env", "effort", "proxy_spec",
                                            "reasoning_protocol", "thinking"}));
  EXPECT_EQ(pc.ExtraString("api_key_env"), "TW_BOOT_KEY");
  EXPECT_EQ(pc.ExtraString("thinking"), "enabled");
  EXPECT_EQ(pc.ExtraString("effort"), config::EffectiveEffort(&e));
  EXPECT_EQ(pc.ExtraString("reasoning_protocol"), "openai");
  ASSERT_NE(pc.ExtraAs<netclient::ProxySpec>("proxy_spec"), nullptr);
  EXPECT_EQ(pc.ExtraAs<netclient::ProxySpec>("proxy_spec")->URL, "http://proxy.invalid:8080");

  // With no variable named, the key stays empty even though TW_BOOT_KEY is still set.
  e.APIKeyEnv = "";
  EXPECT_EQ(providerConfig(e, proxy).APIKey, "") << "no variable named, no key";
}

TEST_F(CoreTest, NewProviderWithProxyBuildsByKindAndPassesTheLayersError) {
  // Resetting the registry and registering only openai makes the result depend on these two calls
  // alone. An unknown kind fails with exactly the message provider::New gives.
  provider::ResetRegistryForTest();
  provider::openai::Register();
  config::ProviderEntry e{
      .Name = "local", .Kind = "openai", .BaseURL = "http://127.0.0.1:1/v1", .Model = "m"};
  auto p = NewProviderWithProxy(e, netclient::ProxySpec{});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(*p);
  e.Kind = "nope";
  auto bad = NewProviderWithProxy(e, netclient::ProxySpec{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), provider::New("nope", provider::Config{}).error().message());
}

TEST_F(CoreTest, LanguageParagraph) {
  // The length check, together with the start and end, catches any edit to the paragraph's text.
  EXPECT_EQ(kLanguageParagraph.size(), 358u);
  EXPECT_TRUE(kLanguageParagraph.starts_with("\n\nReply in the same language"));
  EXPECT_TRUE(kLanguageParagraph.ends_with("— never translate them."));
}

}  // namespace
}  // namespace tarnwick::boot

namespace tarnwick::boot {
namespace {

// The level is trimmed and lowercased, so " HIGH " becomes "high", and must be one the entry
// supports. Anthropic entries also get adaptive thinking. "auto" clears the effort and leaves
// thinking alone, and an entry whose ReasoningProtocol is "none" rejects any level.
TEST(NormalizedEffort, Table) {
  struct Case {
    std::string what;
    config::ProviderEntry entry;
    std::string effort;
    std::string wantEffort;  // the entry's effort after a success
    std::string wantThinking;
    bool fails;
  } cases[] = {
      {"anthropic thinks adaptively",
       {.Name = "a", .Kind = "anthropic", .SupportedEfforts = {"low", "high"}},
       " HIGH ",
       "high",
       "adaptive",
       false},
      {"auto stores nothing and leaves thinking alone",
       {.Name = "a", .Kind = "anthropic", .SupportedEfforts = {"low", "high"}},
       "auto",
       "",
       "",
       false},
      {"openai changes only the effort",
       {.Name = "o", .Kind = "openai", .SupportedEfforts = {"low", "high"}},
       "low",
       "low",
       "",
       false},
      {"a level the entry does not offer",
       {.Name = "o", .Kind = "openai", .SupportedEfforts = {"low"}},
       "high",
       "",
       "",
       true},
      {"no reasoning at all",
       {.Name = "n", .Kind = "openai", .ReasoningProtocol = "none"},
       "high",
       "",
       "",
       true},
  };
  // Each row is copied, so every call starts from that row's own entry.
  for (Case c : cases) {
    auto st = applyNormalizedEffort(c.entry, c.effort);
    EXPECT_EQ(!st, c.fails) << c.what;
    // After a failure the entry's fields are not checked.
    if (c.fails) continue;
    EXPECT_EQ(c.entry.Effort, c.wantEffort) << c.what;
    EXPECT_EQ(c.entry.Thinking, c.wantThinking) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::boot
