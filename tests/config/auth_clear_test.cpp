/*
 * Tests clearing credentials from one named plugin, both on an in-memory Config through
 * ClearPluginAuthentication and in the file that declares it through
 * ClearPluginAuthenticationInSource. The fixture writes user and project TOML files and a project
 * .mcp.json, then changes into the project directory so that relative paths such as
 * "tarnwick.toml" resolve. Each test checks the returned Path, Removed flag and cleared Entry,
 * then reads the files back. When nothing is removed, the file is compared byte for byte and by
 * inode, so an untouched file must be neither rewritten nor replaced.
 */
#include "config/auth_clear.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/load.h"
#include "config/mcp_json.h"
#include "load_fixture.h"

namespace tarnwick::config {
namespace {

using tarnwick::testing::TempTree;
using testing::ChdirScope;
using testing::LoadFixture;

// Returns 0 when stat fails. Comparing the inode before and after a call shows whether the file
// was replaced by a new one rather than left alone.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ClearingInPlace : public LoadFixture {
 protected:
  // Puts .mcp.json in the project directory beside tarnwick.toml and returns its path.
  std::string writeMCP(std::string_view body) const { return writeProjectFile(".mcp.json", body); }
};

// Only the first entry named "s" is cleared, and the second keeps its API_KEY. The result pairs
// the cleared entry with a flag for whether anything went, and cfg itself is updated. A second
// call finds nothing left and reports false rather than failing. A name that differs only in case
// is an error.
TEST(ClearPluginAuthentication, ClearsTheFirstPluginOfTheExactName) {
  Config cfg = Default();
  cfg.Plugins = {
      {.Name = "s", .Command = "a", .Env = {{"API_KEY", "1"}, {"MODE", "m"}}},
      {.Name = "s", .Command = "b", .Env = {{"API_KEY", "2"}}},
  };
  auto cleared = ClearPluginAuthentication(cfg, "s");
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(cleared->second);
  EXPECT_EQ(cleared->first.Env, (StringMap{{"MODE", "m"}}));
  EXPECT_EQ(cfg.Plugins[0], cleared->first);
  EXPECT_EQ(cfg.Plugins[1].Env, (StringMap{{"API_KEY", "2"}}));

  auto again = ClearPluginAuthentication(cfg, "s");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);

  auto other = ClearPluginAuthentication(cfg, "S");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), R"(clear plugin authentication: no plugin "S")");
}

// Both files declare "gh". pluginTOMLSourcePath picks the project file, and only that file is
// rewritten, so the user file keeps its token byte for byte. The Authorization header and the
// api_key query parameter go, while Accept and v=1 stay.
TEST_F(ClearingInPlace, APluginInBothTOMLFilesIsClearedInTheProjectFileOnly) {
  std::string user = writeUser(R"([[plugins]]
name = "gh"
command = "gh-mcp"
env = { GITHUB_TOKEN = "ghp_user" }
)");
  std::string userBefore = TempTree::read(user);
  std::string project = writeProject(R"([[plugins]]
name = "gh"
type = "http"
url = "https://api.example.com/mcp?api_key=abc&v=1"
headers = { Authorization = "Bearer x", Accept = "json" }
)");
  ChdirScope cd(this->project());
  EXPECT_EQ(pluginTOMLSourcePath("gh"), "tarnwick.toml");

  auto result = ClearPluginAuthenticationInSource("gh");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Removed);
  EXPECT_EQ(result->Path, "tarnwick.toml");
  EXPECT_EQ(result->Entry, (PluginEntry{.Name = "gh",
                                        .Type = "http",
                                        .URL = "https://api.example.com/mcp?v=1",
                                        .Headers = {{"Accept", "json"}}}));
  EXPECT_EQ(TempTree::read(user), userBefore);
  Config saved = LoadForEdit(project);
  ASSERT_EQ(saved.Plugins.size(), 1u);
  EXPECT_EQ(saved.Plugins[0], result->Entry);
  // Checks the raw text as well, so the secret is gone from the file and not merely dropped by the
  // loader.
  EXPECT_EQ(TempTree::read(project).find("Bearer"), std::string::npos);
}

TEST_F(ClearingInPlace, APluginOnlyTheUserFileDeclaresIsClearedThere) {
  std::string user = writeUser(R"([[plugins]]
name = "gh"
command = "gh-mcp"
env = { GITHUB_TOKEN = "ghp_user", LOG = "1" }
)");
  writeProject("language = \"en\"\n");
  ChdirScope cd(project());
  auto result = ClearPluginAuthenticationInSource("gh");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Removed);
  // The project file declares no plugins, so the user file is the source. Path is then the full
  // user path rather than a relative name.
  EXPECT_EQ(result->Path, user);
  EXPECT_EQ(LoadForEdit(user).Plugins.at(0).Env, (StringMap{{"LOG", "1"}}));
}

// A variable reference under an ordinary env name is not a credential, so Removed is false and the
// entry comes back as loaded.
TEST_F(ClearingInPlace, NothingToClearInATOMLFileWritesNothing) {
  std::string project = writeProject(R"([[plugins]]
name = "plain"
command = "srv"
env = { MODE = "${MODE}" }
)");
  std::string before = TempTree::read(project);
  ino_t inode = inodeOf(project);
  ChdirScope cd(this->project());
  auto result = ClearPluginAuthenticationInSource("plain");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->Removed);
  EXPECT_EQ(result->Path, "tarnwick.toml");
  EXPECT_EQ(result->Entry.Env, (StringMap{{"MODE", "${MODE}"}}));
  EXPECT_EQ(TempTree::read(project), before);
  // An unchanged inode shows that the file was not swapped for a rewritten copy.
  EXPECT_EQ(inodeOf(project), inode);
}

TEST_F(ClearingInPlace, AnMCPJSONServerIsRewrittenAndEverythingElseKeptAsData) {
  std::string path = writeMCP(
      R"({"version": 1.50, "mcpServers": {"zeta": {"command": "z", "args": ["a"], "env": {"A": "1"}},)"
      R"( "remote": {"url": "https://x/mcp?token=t&a=1", "type": "http",)"
      R"( "headers": {"Authorization": "Bearer t"}, "extra": {"n": 1.0, "b": [true, null]}}},)"
      R"( "another": "<&>"})");
  ChdirScope cd(project());
  auto result = ClearPluginAuthenticationInSource("remote");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Removed);
  EXPECT_EQ(result->Path, ".mcp.json");
  EXPECT_EQ(result->Entry,
            (PluginEntry{.Name = "remote", .Type = "http", .URL = "https://x/mcp?a=1"}));
  EXPECT_EQ(TempTree::read(path), R"({
  "another": "\u003c\u0026\u003e",
  "mcpServers": {
    "remote": {
      "extra": {
        "n": 1.0,
        "b": [
          true,
          null
        ]
      },
      "type": "http",
      "url": "https://x/mcp?a=1"
    },
    "zeta": {
      "command": "z",
      "args": [
        "a"
      ],
      "env": {
        "A": "1"
      }
    }
  },
  "version": 1.50
}
)");
}

// A server without credentials leaves the file as it was. The returned Entry still splits the
// command string "npx -y srv" into Command "npx" and two Args.
TEST_F(ClearingInPlace, AnMCPJSONServerWithoutAuthenticationIsNotWritten) {
  std::string body = R"({"mcpServers": {"s": {"command": "npx -y srv", "env": {"MODE": "${M}"}}}})";
  std::string path = writeMCP(body);
  ino_t inode = inodeOf(path);
  ChdirScope cd(project());
  auto result = ClearPluginAuthenticationInSource("s");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->Removed);
  EXPECT_EQ(result->Path, ".mcp.json");
  EXPECT_EQ(result->Entry,
            (PluginEntry{
                .Name = "s", .Command = "npx", .Args = {"-y", "srv"}, .Env = {{"MODE", "${M}"}}}));
  EXPECT_EQ(TempTree::read(path), body);
  EXPECT_EQ(inodeOf(path), inode);
}

// A reader takes "Headers" for "headers": a cleared map must not leave a differently
// spelled copy that would be read in its place.
TEST_F(ClearingInPlace, OtherSpellingsOfAClearedKeyGoToo) {
  // The server uses the capitalised keys "Headers" and "URL". After clearing, loadMCPJSON sees no
  // headers and a URL without its key parameter.
  std::string path = writeMCP(
      R"({"mcpServers": {"s": {"Headers": {"Authorization": "Bearer t"}, "URL": "https://x/?key=1", "command": "c"}}})");
  ChdirScope cd(project());
  auto result = ClearPluginAuthenticationInSource("s");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Removed);
  auto loaded = loadMCPJSON(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(loaded->at(0).Headers.empty());
  EXPECT_EQ(loaded->at(0).URL, "https://x/");
  EXPECT_EQ(TempTree::read(path).find("Bearer"), std::string::npos);
}

// "GH" and "remote" differ from the declared "gh" and "Remote" only in case. "legacy" exists only
// in home/.tarnwick/config.json. All three fail with the same no-plugin message.
TEST_F(ClearingInPlace, NamesMatchExactlyAndUndeclaredServersFail) {
  writeProject(R"([[plugins]]
name = "gh"
command = "gh-mcp"
env = { GITHUB_TOKEN = "t" }
)");
  writeMCP(R"({"mcpServers": {"Remote": {"url": "https://x/?key=1", "type": "http"}}})");
  tree_.write("home/.tarnwick/config.json",
              R"({"mcpServers": {"legacy": {"command": "x", "env": {"API_KEY": "1"}}}})");
  ChdirScope cd(project());
  for (const char* name : {"GH", "remote", "legacy"}) {
    auto result = ClearPluginAuthenticationInSource(name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message(),
              std::string("clear plugin authentication: no plugin \"") + name + "\"");
  }
}

// Calls clearMCPJSONAuthentication directly. A missing file, a null document, or a missing, null
// or non-object mcpServers all mean "no plugin". A document that does not decode, is not an
// object, or has a server whose env holds a number is a parse error prefixed with the path.
TEST_F(ClearingInPlace, MCPJSONFailures) {
  ChdirScope cd(project());
  struct Case {
    const char* what;
    const char* body;  // nullptr: no file
    const char* want;  // the message, or its beginning when it ends with "…"
  };
  const Case cases[] = {
      {"no file", nullptr, R"(clear plugin authentication: no plugin "s")"},
      {"a null document", "null", R"(clear plugin authentication: no plugin "s")"},
      {"no servers", R"({"other": 1})", R"(clear plugin authentication: no plugin "s")"},
      {"null servers", R"({"mcpServers": null})", R"(clear plugin authentication: no plugin "s")"},
      {"servers not an object", R"({"mcpServers": [1]})",
       R"(clear plugin authentication: no plugin "s")"},
      {"a document that does not decode", "{", "mcp config .mcp.json: …"},
      {"a document that is no object", "[]", "mcp config .mcp.json: …"},
      {"a server that does not decode", R"({"mcpServers": {"s": {"env": {"A": 1}}}})",
       R"(mcp config .mcp.json: server "s": …)"},
  };
  for (const Case& c : cases) {
    ::unlink(".mcp.json");
    if (c.body) writeMCP(c.body);
    auto result = clearMCPJSONAuthentication(".mcp.json", "s");
    ASSERT_FALSE(result) << c.what;
    std::string want = c.want;
    std::string got = result.error().message();
    // A trailing "…" marks a prefix match. It is cut by its byte length because it is a multi-byte
    // character. The message must also be longer than the prefix, so some detail follows it.
    if (want.ends_with("…")) {
      want.resize(want.size() - std::string_view("…").size());
      EXPECT_TRUE(got.starts_with(want)) << c.what << ": " << got;
      EXPECT_GT(got.size(), want.size()) << c.what;
    } else {
      EXPECT_EQ(got, want) << c.what;
    }
  }
}

}  // namespace
}  // namespace tarnwick::config
