/*
 * Checks the one-time migration of legacy configuration into the per-user config.toml and
 * credentials store. Each test writes legacy inputs into a temporary tree through the LoadFixture
 * base and calls MigrateLegacyIfNeeded. It then inspects the returned MigrationResult and its
 * notice text, the file modes, and the written TOML decoded on its own. The precedence shown is: a
 * tarnwick.toml beside the config directory, then one under home, then the JSON file, which is
 * ignored whenever a TOML source exists. An existing config.toml, even an empty one, stops
 * migration, so a second call after success returns nothing; the helper steps are tested directly
 * at the end.
 */
#include "config/migrate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "config/decode.h"
#include "config/paths.h"
#include "load_fixture.h"
#include "save_helpers.h"

namespace tarnwick::config {
namespace {

using tarnwick::testing::TempTree;
using testing::LoadFixture;
using testing::modeOf;

// Tests write into "xdg/tarnwick/..." and read back through userDir(), so the fixture's
// environment must make userDir() name that same tree directory.
class Migration : public LoadFixture {
 protected:
  std::string configPath() const { return userDir() + "/config.toml"; }
  std::string credentials() const { return userDir() + "/credentials"; }
  std::string writeLegacyJSON(std::string_view body) const {
    // Returns the absolute path so tests can compare it with MigrationResult::From and with error
    // messages.
    return tree_.write("home/.tarnwick/config.json", body);
  }
  /// The migrated config.toml decoded by itself.
  Config migrated() const {
    // A read failure is recorded as a test failure and Default() is returned, so later assertions
    // fail against defaults instead of dereferencing an empty result.
    auto t = ReadTOMLFile(configPath());
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    // Decoding onto Default() means any field the migrated file omits still compares as its
    // default.
    Config c = Default();
    if (t) EXPECT_TRUE(DecodeTOML(*t, c));
    return c;
  }
};

TEST_F(Migration, LegacyTOMLBesideConfigWins) {
  // The beside file carries config_version 0 and close_behavior "exit"; the assertions below
  // expect version 2 and "quit", so old values are upgraded during migration, and the one
  // [[plugins]] table gives Plugins = 1.
  std::string beside = tree_.write("xdg/tarnwick/tarnwick.toml",
                                   "config_version = 0\ndefault_model = \"beside\"\n[ui]\n"
                                   "close_behavior = \"exit\"\n[[plugins]]\nname = \"a\"\n"
                                   "command = \"srv\"\ntier = \"lazy\"\n");
  // The home TOML and the JSON with a key are decoys: the result names the beside file, and no
  // credentials file appears.
  tree_.write("home/.tarnwick/tarnwick.toml", "default_model = \"home\"\n");
  writeLegacyJSON(R"({"apiKey": "sk-ignored"})");
  auto [result, err] = MigrateLegacyIfNeeded();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (MigrationResult{.From = beside, .To = configPath(), .Plugins = 1}));
  // The config is written 0644, while a migrated API key goes to a 0600 credentials file.
  EXPECT_EQ(modeOf(configPath()), 0644);
  Config c = migrated();
  EXPECT_EQ(c.DefaultModel, "beside");
  EXPECT_EQ(c.ConfigVersion, 2);
  EXPECT_EQ(c.Desktop.CloseBehavior, "quit");
  EXPECT_FALSE(TempTree::exists(credentials())) << "the JSON file is not read";
  EXPECT_EQ(result->Notice(), "migrated your previous configuration: " + beside + " → " +
                                  configPath() +
                                  " (1 MCP server(s)). The old files were left untouched.");

  // The first call created config.toml, so the second finds a config and returns neither a result
  // nor an error.
  auto [again, err2] = MigrateLegacyIfNeeded();
  EXPECT_FALSE(again);
  EXPECT_FALSE(err2);
}

TEST_F(Migration, HomeLegacyTOMLWhenNoneBeside) {
  std::string home = tree_.write("home/.tarnwick/tarnwick.toml", "default_model = \"home\"\n");
  auto [result, err] = MigrateLegacyIfNeeded();
  ASSERT_FALSE(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->From, home);
  EXPECT_EQ(migrated().DefaultModel, "home");
}

TEST_F(Migration, JSONWithKeyBaseURLAndServers) {
  // The JSON yields four plugins in this order: the two "mcp" strings, then the "mcpServers" keys
  // srv and std. A bare command gets a generated name from its position (mcp-1), and "name=url"
  // supplies its own name. The key and base URL are trimmed before use.
  std::string json = writeLegacyJSON(
      "\xEF\xBB\xBF"
      R"({"apiKey": "  sk-new  ", "baseUrl": " https://other.test/v1 ", "lang": "fr",
          "mcp": ["npx -y tool-a", "named=https://sse.test/events"],
          "mcpServers": {"srv": {"transport": "sse", "url": "https://s.test", "env": {"A": "1", "B": "1"}},
                         "std": {"type": "stdio", "transport": "sse", "command": "run", "disabled": true}},
          "mcpEnv": {"srv": {"B": "2"}},
          "mcpDisabled": ["mcp-1"]})");
  // This file has an export-prefixed old key, a CRLF comment and a blank line; after migration
  // only the old key line is gone, the rest is kept byte for byte, and the mode is tightened from
  // 0644 to 0600.
  tree_.write("xdg/tarnwick/credentials", "A=1\nexport KORVATH_API_KEY=old\n# comment\r\n\n");
  ::chmod(credentials().c_str(), 0644);
  auto [result, err] = MigrateLegacyIfNeeded();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(result);
  // The base_url note follows on its own line because the legacy URL is not on the official
  // domain, unlike the case in OfficialBaseURLAndMissingKey, where no warning is counted.
  EXPECT_EQ(result->Notice(),
            "migrated your previous configuration: " + json + " → " + configPath() +
                " (4 MCP server(s)); API key saved to tarnwick's credentials store. The old files "
                "were left untouched.\n  note: your previous base_url was https://other.test/v1 — "
                "it was applied to the built-in zelk providers; verify models if this endpoint is "
                "not zelk-compatible");

  EXPECT_EQ(TempTree::read(credentials()), "A=1\n# comment\r\n\nKORVATH_API_KEY=sk-new\n");
  EXPECT_EQ(modeOf(credentials()), 0600);
  // Besides the file, the key is also set in the process environment.
  EXPECT_EQ(base::env::Get("KORVATH_API_KEY"), "sk-new");
  EXPECT_EQ(modeOf(configPath()), 0644);

  Config c = migrated();
  EXPECT_EQ(c.Language, "fr");
  // The legacy "lang" lands in the top-level Language, not in the desktop section.
  EXPECT_EQ(c.Desktop.Language, "");
  EXPECT_EQ(c.Provider("zelk")->BaseURL, "https://other.test/v1");
  ASSERT_EQ(c.Plugins.size(), 4u);
  EXPECT_EQ(c.Plugins[0].Name, "mcp-1");
  EXPECT_EQ(c.Plugins[0].Command, "npx");
  // "mcpDisabled" lists "mcp-1", so the disable applies through the generated name, not through
  // the command text.
  EXPECT_EQ(c.Plugins[0].AutoStart, false) << "matched by its generated name";
  EXPECT_EQ(c.Plugins[1].Name, "named");
  EXPECT_EQ(c.Plugins[1].Type, "sse");
  EXPECT_EQ(c.Plugins[2].Name, "srv");
  EXPECT_EQ(c.Plugins[2].Type, "sse");
  // The per-server env and "mcpEnv" are merged, with mcpEnv winning on B; srv is not disabled, so
  // AutoStart stays unset rather than true.
  EXPECT_EQ(c.Plugins[2].Env, (StringMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_FALSE(c.Plugins[2].AutoStart.has_value());
  EXPECT_EQ(c.Plugins[3].Name, "std");
  // std sets both type "stdio" and transport "sse"; the empty Type shows that type is used, and
  // that stdio normalizes to the empty type.
  EXPECT_EQ(c.Plugins[3].Type, "");
  EXPECT_EQ(c.Plugins[3].AutoStart, false);
}

// In both cases the zelk provider's BaseURL moves away from ZelkBaseURL(); only the presence of a
// key decides whether the credentials file is written.
TEST_F(Migration, OfficialBaseURLAndMissingKey) {
  struct Case {
    const char* name;
    std::string json;
    bool keyToEnv;
    size_t warnings;
  };
  for (const Case& c : std::vector<Case>{
           {"official domain with a key",
            R"({"apiKey": "k", "baseUrl": "https://eu.korvath.ai/v3"})", true, 0},
           {"base url without a key", R"({"baseUrl": "https://other.test"})", false, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Each case removes the outputs so migration runs again; std::remove just fails quietly when a
    // file is absent.
    std::remove(configPath().c_str());
    std::remove(credentials().c_str());
    writeLegacyJSON(c.json);
    auto [result, err] = MigrateLegacyIfNeeded();
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->KeyToEnv, c.keyToEnv);
    EXPECT_EQ(result->Warnings.size(), c.warnings);
    EXPECT_EQ(TempTree::exists(credentials()), c.keyToEnv);
    EXPECT_NE(migrated().Provider("zelk")->BaseURL, ZelkBaseURL());
    // Drops the key the previous case put into the environment, so the next case starts without
    // it.
    forget("KORVATH_API_KEY");
  }
  std::remove(configPath().c_str());
  // An empty JSON object still migrates; the notice then has neither a server count nor a key
  // clause.
  writeLegacyJSON("{}");
  auto [plain, err] = MigrateLegacyIfNeeded();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Notice(),
            "migrated your previous configuration: " + tree_.path("home/.tarnwick/config.json") +
                " → " + configPath() + ". The old files were left untouched.");
}

// Only the existence of config.toml counts: its empty contents are left untouched, and the beside
// TOML and the JSON key are ignored.
TEST_F(Migration, AnExistingConfigMeansNothingHappens) {
  tree_.write("xdg/tarnwick/config.toml", "");
  tree_.write("xdg/tarnwick/tarnwick.toml", "default_model = \"beside\"\n");
  writeLegacyJSON(R"({"apiKey": "k"})");
  auto [result, err] = MigrateLegacyIfNeeded();
  EXPECT_FALSE(result);
  EXPECT_FALSE(err);
  EXPECT_EQ(TempTree::read(configPath()), "");
  EXPECT_FALSE(TempTree::exists(credentials()));
}

TEST_F(Migration, UndecodableLegacyFilesWriteNothing) {
  // A string where a boolean is expected makes decoding fail; the error carries the path, and
  // nothing is written.
  std::string json = writeLegacyJSON(R"({"mcpServers": {"x": {"disabled": "yes"}}})");
  auto [result, err] = MigrateLegacyIfNeeded();
  EXPECT_FALSE(result);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("parse legacy config " + json + ": ")) << err.message();
  EXPECT_FALSE(TempTree::exists(configPath()));

  // The JSON from the first half is still present, yet the error names this TOML, so a home TOML
  // is chosen over JSON even when it fails to parse.
  std::string toml = tree_.write("home/.tarnwick/tarnwick.toml", "[agent\n");
  auto [r2, err2] = MigrateLegacyIfNeeded();
  EXPECT_FALSE(r2);
  ASSERT_TRUE(err2);
  EXPECT_TRUE(err2.message().starts_with("parse legacy config " + toml + ": toml: line 1"))
      << err2.message();
  EXPECT_FALSE(TempTree::exists(configPath()));
}

// The existing line for a key being written is dropped, the other lines keep their order, and new
// entries are appended verbatim with their spaces. A missing final newline (after "Y=2") is added.
TEST_F(Migration, CredentialsFileIsReplacedAtomically) {
  std::string path = credentials();
  tree_.write("xdg/tarnwick/credentials", "X=1\nKORVATH_API_KEY=a\nY=2");
  ASSERT_TRUE(writeCredentialsEnv(tree_.path("home"), {"KORVATH_API_KEY=b c", "NEW= v "}));
  EXPECT_EQ(TempTree::read(path), "X=1\nY=2\nKORVATH_API_KEY=b c\nNEW= v \n");
  // The environment gets the value exactly as written, leading and trailing spaces included.
  EXPECT_EQ(base::env::Get("NEW"), " v ");
  forget("NEW");
  std::vector<std::string> entries;
  if (DIR* d = ::opendir(userDir().c_str())) {
    while (dirent* e = ::readdir(d)) entries.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end());
  // Only "credentials" remains in the directory, so the replacement leaves no temporary file
  // behind.
  EXPECT_EQ(entries, (std::vector<std::string>{".", "..", "credentials"}));
}

TEST(MigrationSteps, TransportAndEnv) {
  // Transports are trimmed and compared case-insensitively; Streamable-HTTP maps to "http", and
  // stdio, unknown and empty values all give "".
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{" SSE ", "sse"},
                                                        {"http", "http"},
                                                        {"Streamable-HTTP", "http"},
                                                        {"stdio", ""},
                                                        {"websocket", ""},
                                                        {"", ""}}) {
    EXPECT_EQ(normalizeTransport(in), want) << in;
  }
  // With nothing to merge the result is nullopt, not an empty map.
  EXPECT_EQ(mergeEnv({}, {}), std::nullopt);
  EXPECT_EQ(mergeEnv({{"A", "1"}, {"B", "1"}}, {{"B", "2"}}), (StringMap{{"A", "1"}, {"B", "2"}}));
  Config c = Default();
  c.Providers.push_back({.Name = "other", .BaseURL = "keep", .APIKeyEnv = "OTHER"});
  // A blank value leaves the preset URL; a padded one is trimmed and applied only to Providers[0],
  // the zelk preset, so "other" keeps its own URL.
  migrateLegacyBaseURL(c, "   ");
  EXPECT_EQ(c.Providers[0].BaseURL, ZelkBaseURL());
  migrateLegacyBaseURL(c, " https://new.test ");
  EXPECT_EQ(c.Providers[0].BaseURL, "https://new.test");
  EXPECT_EQ(c.Providers[1].BaseURL, "keep");
  // With an empty home only the candidate beside the config file is returned.
  EXPECT_EQ(legacyTOMLPaths("/c/tarnwick/config.toml", ""),
            std::vector<std::string>{"/c/tarnwick/tarnwick.toml"});
}

}  // namespace
}  // namespace tarnwick::config
