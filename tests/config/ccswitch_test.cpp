/*
 * Tests importing MCP servers from the home/.cc-switch directory. The SQLite database there is
 * read by running the sqlite3 program, and only when no database file exists are a series of JSON
 * files tried in turn. Rows with enabled_codex set become PluginEntry values, and
 * classifyMCPImportCandidate labels each one with reasons. ImportCCSwitchMCP loads the layered
 * config and upserts the entries into the project file, or the user file when there is none. It
 * reports read, added and updated counts. A database error, a broken JSON file, a missing sqlite3
 * or an unset HOME is returned and ends the search.
 */
#include "config/ccswitch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "config/load.h"
#include "load_fixture.h"
#include "proc/proc.h"

namespace tarnwick::config {
namespace {

using tarnwick::testing::TempTree;
using testing::ChdirScope;
using testing::LoadFixture;

// Entry names in order, so that whole lists can be compared in one assertion.
std::vector<std::string> namesOf(const std::vector<PluginEntry>& entries) {
  std::vector<std::string> out;
  for (const PluginEntry& e : entries) out.push_back(e.Name);
  return out;
}

// SQL text for one row of cc-switch's table.
std::string row(std::string_view id, std::string_view name, std::string_view config,
                bool codex = true) {
  // Doubles each embedded single quote, as SQL string literals require, so a config containing '
  // stays one value.
  auto quote = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // Values follow the column order of the CREATE TABLE in makeDB: id, name, server_config,
  // enabled_codex.
  return "INSERT INTO mcp_servers VALUES (" + quote(id) + ", " + quote(name) + ", " +
         quote(config) + ", " + (codex ? "1" : "0") + ");";
}

class CCSwitch : public LoadFixture {
 protected:
  // The fake home's tool directory, which is the one the loader reads because the fixture points
  // HOME at home/.
  std::string dir() const { return tree_.path("home/.cc-switch"); }
  std::string db() const { return dir() + "/cc-switch.db"; }

  // Creates cc-switch.db with the real sqlite3 program and the given rows.
  void makeDB(const std::vector<std::string>& rows) const {
    tree_.mkdir("home/.cc-switch");
    std::string sql =
        "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
        "server_config TEXT NOT NULL, enabled_codex BOOLEAN NOT NULL DEFAULT 0);";
    for (const std::string& r : rows) sql += r;
    // The whole SQL script goes as one argument after the database path, so sqlite3 runs it and
    // exits.
    proc::Cmd c{.Path = "sqlite3", .Args = {db(), sql}};
    ASSERT_TRUE(proc::Start(c));
    auto status = c.Process->Wait(base::Context::Background());
    ASSERT_TRUE(status && status->Success()) << "sqlite3 could not build the test database";
  }

  std::string writeJSON(std::string_view name, std::string_view body) const {
    return tree_.write("home/.cc-switch/" + std::string(name), body);
  }
};

// Rows come back sorted by the name column rather than in insertion order. Each row is named by
// its id unless the id is blank, in which case its name is used. The disabled row is skipped even
// though "aaa-disabled" would sort first. "auto_start": false maps to AutoStart.
TEST_F(CCSwitch, DatabaseRowsInQueryOrderNamedByIdElseName) {
  makeDB({
      row("b-id", "beta", R"({"command": "npx -y beta-mcp", "env": {"K": "v"}})"),
      row("  ", "alpha", R"({"type": "http", "url": "https://a/mcp", "auto_start": false})"),
      row("z", "alpha", R"({"type": "sse", "url": "https://z/sse", "headers": {"X": "1"}})"),
      row("off", "aaa-disabled", R"({"command": "x"})", false),
  });
  auto entries = LoadCCSwitchMCP();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(namesOf(*entries), (std::vector<std::string>{"alpha", "z", "b-id"}));
  EXPECT_EQ(
      entries->at(0),
      (PluginEntry{.Name = "alpha", .Type = "http", .URL = "https://a/mcp", .AutoStart = false}));
  EXPECT_EQ(
      entries->at(1),
      (PluginEntry{.Name = "z", .Type = "sse", .URL = "https://z/sse", .Headers = {{"X", "1"}}}));
  // The command line is taken as written; the upsert normalises it.
  EXPECT_EQ(entries->at(2),
            (PluginEntry{.Name = "b-id", .Command = "npx -y beta-mcp", .Env = {{"K", "v"}}}));
}

// One bad row fails the whole load, even after a good one. Config errors name the server by its
// name column, while the stdio check names the plugin by its id.
TEST_F(CCSwitch, DatabaseFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::string want;
  };
  const Case cases[] = {
      {"a server_config that is not JSON",
       {row("ok", "a-ok", R"({"command": "x"})"), row("bad", "broken", "{not json")},
       R"(cc-switch import: server "broken" config: )"},
      {"a server_config of the wrong shape",
       {row("bad", "shape", R"({"args": "x", "command": "c"})")},
       R"(cc-switch import: server "shape" config: )"},
      {"a stdio server without command",
       {row("nocmd", "n", R"({"env": {}})")},
       R"(cc-switch import: plugin "nocmd": command is required for a stdio server)"},
  };
  for (const Case& c : cases) {
    ::unlink(db().c_str());
    makeDB(c.rows);
    auto entries = LoadCCSwitchMCP();
    ASSERT_FALSE(entries) << c.what;
    EXPECT_TRUE(entries.error().message().starts_with(c.want))
        << c.what << ": " << entries.error().message();
  }
}

// A database with no enabled rows is a success with an empty list, and the config.json beside it
// is never consulted.
TEST_F(CCSwitch, NoMatchingRowIsAnEmptyListEvenWithJSONFilesBeside) {
  makeDB({row("off", "off", R"({"command": "x"})", false)});
  writeJSON(
      "config.json",
      R"({"mcp": {"servers": {"a": {"server": {"command": "x"}, "apps": {"codex": true}}}}})");
  auto entries = LoadCCSwitchMCP();
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_TRUE(entries->empty());
}

// The file exists but is not a database, so sqlite3 fails. The message carries its exit status,
// and config.json is not tried.
TEST_F(CCSwitch, ADatabaseThatCannotBeReadIsAnErrorWithoutFallback) {
  writeJSON("cc-switch.db", "this is not an sqlite database, it is a text file of some length");
  writeJSON(
      "config.json",
      R"({"mcp": {"servers": {"a": {"server": {"command": "x"}, "apps": {"codex": true}}}}})");
  auto entries = LoadCCSwitchMCP();
  ASSERT_FALSE(entries);
  // sqlite3's own exit code for a file that is not a database.
  EXPECT_TRUE(
      entries.error().message().starts_with("cc-switch import: read " + db() + ": exit status "))
      << entries.error().message();
}

// A FIFO at the database path is refused by its file type before any sqlite3 process starts.
TEST_F(CCSwitch, ADatabaseThatIsNoRegularFileIsRefusedWithoutStartingSqlite) {
  tree_.mkdir("home/.cc-switch");
  ASSERT_EQ(::mkfifo(db().c_str(), 0600), 0);
  auto entries = LoadCCSwitchMCP();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "cc-switch import: read " + db() + ": not a regular file");
}

TEST_F(CCSwitch, WithoutSqliteOnThePathTheDatabaseIsNotReadAndJSONIsNotTried) {
  makeDB({row("a", "a", R"({"command": "x"})")});
  writeJSON(
      "config.json",
      R"({"mcp": {"servers": {"a": {"server": {"command": "x"}, "apps": {"codex": true}}}}})");
  // An empty directory as PATH means sqlite3 cannot be found. Because the database exists, the
  // JSON files are still not tried.
  env_.Set("PATH", tree_.mkdir("empty-bin"));
  auto entries = LoadCCSwitchMCP();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "cc-switch import: sqlite3 not found to read " + db());
}

// config.json yields nothing, because one server has codex false and the other no flag. So
// config.json.migrated is read, and config.json.bak is never reached. Keys match ignoring case
// ("MCP", "Servers", "Codex"). Entries come in map-key order. Each is named by a non-empty name,
// else its id, else its key, so k0 keeps " spaced " unchanged and k2 falls back to "k2".
TEST_F(CCSwitch, JSONFilesAreTriedInOrderUntilOneYieldsServers) {
  writeJSON("config.json", R"({"mcp": {"servers": {
      "a": {"name": "off", "server": {"command": "x"}, "apps": {"codex": false}},
      "b": {"name": "nocodex", "server": {"command": "x"}}}}})");
  writeJSON("config.json.migrated", R"({"MCP": {"Servers": {
      "k2": {"id": "", "name": "", "server": {"type": "http", "url": "https://k2"},
             "apps": {"codex": true, "claude": false}},
      "k1": {"id": "by-id", "name": "", "server": {"command": "uvx srv"}, "apps": {"codex": true}},
      "k0": {"id": "id0", "name": " spaced ", "server": {"command": "c"}, "apps": {"Codex": true}}}},
      "other": [1, 2]})");
  writeJSON(
      "config.json.bak",
      R"({"mcp": {"servers": {"bak": {"server": {"command": "x"}, "apps": {"codex": true}}}}})");
  auto entries = LoadCCSwitchMCP();
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(namesOf(*entries), (std::vector<std::string>{" spaced ", "by-id", "k2"}));
  EXPECT_EQ(entries->at(1), (PluginEntry{.Name = "by-id", .Command = "uvx srv"}));
}

// With no files at all, or with JSON files holding no servers, the error names the directory that
// was searched.
TEST_F(CCSwitch, WithoutDatabaseOrServersTheDirectoryIsNamed) {
  std::string want = "cc-switch import: no Codex-enabled MCP servers found in " + dir();
  auto none = LoadCCSwitchMCP();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), want);

  writeJSON("config.json", R"({"mcp": {"servers": {}}})");
  writeJSON("config.json.bak", "{}");
  auto empty = LoadCCSwitchMCP();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), want);
}

// "codex": 1 is not a boolean, so parsing config.json fails. The search stops there and the valid
// config.json.migrated is never used.
TEST_F(CCSwitch, ABrokenJSONFileStopsTheSearch) {
  std::string path =
      writeJSON("config.json", R"({"mcp": {"servers": {"a": {"apps": {"codex": 1}}}}})");
  writeJSON(
      "config.json.migrated",
      R"({"mcp": {"servers": {"a": {"server": {"command": "x"}, "apps": {"codex": true}}}}})");
  auto entries = LoadCCSwitchMCP();
  ASSERT_FALSE(entries);
  EXPECT_TRUE(entries.error().message().starts_with("cc-switch import: parse " + path + ": "))
      << entries.error().message();
}

TEST_F(CCSwitch, WithoutAHomeDirectory) {
  env_.Unset("HOME");
  auto entries = LoadCCSwitchMCP();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "cc-switch import: resolve home: $HOME is not defined");
}

TEST(CCSwitchCandidates, Classification) {
  struct Case {
    PluginEntry entry;
    bool recommended;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {{.Name = "plain", .Command = "srv"}, true, {"recommended"}},
      {{.Name = "events", .Type = " SSE ", .URL = "https://x/sse"}, false, {"unsupported sse"}},
      {{.Name = "Chrome-DevTools-MCP", .Command = "npx", .Args = {"chrome-devtools-mcp@latest"}},
       false,
       {"browser/heavy", "@latest"}},
      {{.Name = "pkg", .Command = "npx", .Args = {"-y", "some-mcp@LATEST", "x@latest"}},
       false,
       {"@latest"}},
      {{.Name = "pkg", .Command = "C:\\tools\\UVX", .Args = {"srv@latest"}}, false, {"@latest"}},
      {{.Name = "pkg", .Command = "/usr/bin/npx.cmd", .Args = {"-y", "some-mcp@latest"}},
       true,
       {"recommended"}},
      {{.Name = "pkg", .Command = "npx.cmd", .Args = {"-y", "some-mcp@latest"}},
       true,
       {"recommended"}},
      {{.Name = "context7", .Command = "npx", .Env = {{"CONTEXT7_API_KEY", "k"}}},
       true,
       {"recommended", "auth/env"}},
      {{.Name = "Exa-Search", .Type = "http", .URL = "https://x", .Headers = {{"A", "b"}}},
       true,
       {"recommended", "auth/env"}},
      {{.Name = "notes", .Command = "notes-mcp", .Env = {{"NOTES_DIR", "/n"}}},
       false,
       {"auth/env"}},
      {{.Name = "fetch", .Type = "sse", .Env = {{"K", "v"}}, .URL = "https://x"},
       false,
       {"unsupported sse", "auth/env"}},
      {{.Name = "my-flomo", .Command = "flomo-mcp"}, false, {"personal"}},
      {{.Name = "youdao-ynote", .Command = "y", .Env = {{"T", "1"}}},
       false,
       {"auth/env", "personal"}},
  };
  for (const Case& c : cases) {
    MCPImportCandidate got = classifyMCPImportCandidate(c.entry);
    EXPECT_EQ(got.Entry, c.entry);
    EXPECT_EQ(got.Recommended, c.recommended) << c.entry.Name << " " << c.entry.Command;
    EXPECT_EQ(got.Reasons, c.reasons) << c.entry.Name << " " << c.entry.Command;
  }
  EXPECT_TRUE(isCommonDocMCP("my-fetcher"));
  EXPECT_FALSE(isCommonDocMCP("Context7"));
}

// Candidates keep the order of the loaded servers, and a failing load fails the candidate list
// too.
TEST_F(CCSwitch, CandidatesFollowTheServersOrder) {
  makeDB({row("context7", "a", R"({"command": "npx", "env": {"CONTEXT7_API_KEY": "k"}})"),
          row("ev", "b", R"({"type": "sse", "url": "https://x"})")});
  auto candidates = LoadCCSwitchMCPCandidates();
  ASSERT_TRUE(candidates) << candidates.error().message();
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ(candidates->at(0).Entry.Name, "context7");
  EXPECT_TRUE(candidates->at(0).Recommended);
  EXPECT_EQ(candidates->at(1).Reasons, (std::vector<std::string>{"unsupported sse"}));

  env_.Set("PATH", tree_.mkdir("empty-bin"));
  EXPECT_FALSE(LoadCCSwitchMCPCandidates());
}

class CCSwitchImport : public CCSwitch {
 protected:
  // A project with its own server, a .mcp.json server, a legacy JSON server and a user
  // file server: only what is imported may reach the project file.
  void layers() const {
    writeUser(R"([[plugins]]
name = "userplug"
command = "user-srv"
)");
    writeProject(R"(language = "en"

[[plugins]]
name = "keep"
command = "keep-srv"
)");
    writeProjectFile(".mcp.json", R"({"mcpServers": {"fromjson": {"command": "json-srv"}}})");
    tree_.write("home/.tarnwick/config.json",
                R"({"mcpServers": {"fromlegacy": {"command": "legacy-srv"}}})");
  }
};

// Read is 3. The first "dup" is added, and the second "dup" and "userplug", which the user file
// already declares, count as updates, giving Added 1 and Updated 2. Only the project file is
// written. The .mcp.json and legacy servers are not copied into it, and the user file stays byte
// for byte. The layered load afterwards shows each name once.
TEST_F(CCSwitchImport, CountsAgainstTheLayersAndWritesOnlyTheTargetFile) {
  layers();
  std::string userBefore = TempTree::read(tree_.path("xdg/tarnwick/config.toml"));
  // Two rows without id and of one name: both are named "dup", the second wins.
  makeDB({row("", "dup", R"({"command": "npx -y first"})"),
          row(" ", "dup", R"({"command": "npx -y second", "env": {"K": "v"}})"),
          row("userplug", "user", R"({"type": "http", "url": "https://u/mcp"})")});
  ChdirScope cd(project());
  auto counts = ImportCCSwitchMCP();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (MCPImportCounts{.Read = 3, .Added = 1, .Updated = 2}));

  Config saved = LoadForEdit("tarnwick.toml");
  EXPECT_EQ(saved.Language, "en");
  ASSERT_EQ(namesOf(saved.Plugins), (std::vector<std::string>{"keep", "dup", "userplug"}));
  // The stored entry has its command string split into Command and Args by the upsert.
  EXPECT_EQ(saved.Plugins[1],
            (PluginEntry{
                .Name = "dup", .Command = "npx", .Args = {"-y", "second"}, .Env = {{"K", "v"}}}));
  std::string text = TempTree::read(project() + "/tarnwick.toml");
  for (const char* absent : {"fromjson", "json-srv", "fromlegacy", "user-srv"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(TempTree::read(tree_.path("xdg/tarnwick/config.toml")), userBefore);

  auto layered = Load();
  ASSERT_TRUE(layered) << layered.error().message();
  EXPECT_EQ(namesOf(layered->Plugins),
            (std::vector<std::string>{"userplug", "keep", "dup", "fromjson", "fromlegacy"}));
}

// Without tarnwick.toml in the project, the import writes to the user file and creates no project
// file.
TEST_F(CCSwitchImport, WithoutAProjectFileTheUserFileIsTheTarget) {
  writeUser(R"([[plugins]]
name = "userplug"
command = "user-srv"
)");
  makeDB({row("new", "n", R"({"command": "srv"})")});
  ChdirScope cd(project());
  auto counts = ImportCCSwitchMCP();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (MCPImportCounts{.Read = 1, .Added = 1, .Updated = 0}));
  EXPECT_FALSE(TempTree::exists(project() + "/tarnwick.toml"));
  EXPECT_EQ(namesOf(LoadForEdit(tree_.path("xdg/tarnwick/config.toml")).Plugins),
            (std::vector<std::string>{"userplug", "new"}));
}

// An empty database gives zero counts and leaves the project's plugins as they were.
TEST_F(CCSwitchImport, NoServersImportsNothingAndKeepsTheServers) {
  layers();
  makeDB({});
  ChdirScope cd(project());
  auto counts = ImportCCSwitchMCP();
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, MCPImportCounts{});
  EXPECT_EQ(namesOf(LoadForEdit("tarnwick.toml").Plugins), (std::vector<std::string>{"keep"}));
}

TEST_F(CCSwitchImport, AFailedUpsertSavesNothing) {
  layers();
  std::string before = TempTree::read(project() + "/tarnwick.toml");
  ChdirScope cd(project());
  auto layered = Load();
  ASSERT_TRUE(layered);
  // The valid "fine" entry comes first, yet the error for "bad" leaves the file identical, so
  // nothing is saved unless every entry upserts.
  auto counts = importMCPEntries(
      *layered, {{.Name = "fine", .Command = "srv"}, {.Name = "bad", .Type = "websocket"}});
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().message(),
            R"(plugin "bad": unknown type "websocket" (want stdio|http|sse))");
  EXPECT_EQ(TempTree::read(project() + "/tarnwick.toml"), before);
}

// The project file fails to parse, so the import returns that load error and leaves the broken
// text as it was.
TEST_F(CCSwitchImport, ALoadErrorIsReturned) {
  makeDB({row("new", "n", R"({"command": "srv"})")});
  std::string broken = writeProject("[[plugins]\n");
  ChdirScope cd(project());
  auto counts = ImportCCSwitchMCP();
  ASSERT_FALSE(counts);
  EXPECT_TRUE(counts.error().message().starts_with("config tarnwick.toml: "))
      << counts.error().message();
  EXPECT_EQ(TempTree::read(broken), "[[plugins]\n");
}

}  // namespace
}  // namespace tarnwick::config
