// `tarnwick mcp` through the built program: usage, the add/list/remove round trip, edits
// that touch one file only, the trust gate, and the cc-switch import.
#include "cli/mcp_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli_cmd/binary.h"
#include "config/load.h"
#include "proc/proc.h"
#include "support/build_paths.h"

namespace tarnwick::cli {
namespace {

using testsupport::BinaryRunner;
using Args = std::vector<std::string>;

// Compared exactly on stdout. Bare `mcp` prints it with status 2, the help forms with status 0,
// and an unknown subcommand prints it after an error on stderr.
const std::string kMCPUsage =
    "Manage MCP servers (persisted to tarnwick.toml).\n"
    "\n"
    "Usage:\n"
    "  tarnwick mcp list\n"
    "  tarnwick mcp add <name> <command> [args...]        stdio server\n"
    "  tarnwick mcp add <name> --http <url> [--header K=V] remote (Streamable HTTP)\n"
    "  tarnwick mcp add <name> --sse  <url>               remote (legacy SSE)\n"
    "  tarnwick mcp import                                import Codex-enabled servers from "
    "cc-switch\n"
    "  tarnwick mcp remove <name>\n"
    "\n"
    "Flags for add:\n"
    "  --http <url> | --sse <url>   remote transport (omit for a stdio command)\n"
    "  --env K=V                    set an environment variable (repeatable, stdio)\n"
    "  --header K=V                 set an HTTP header (repeatable, remote)\n"
    "\n"
    "Examples:\n"
    "  tarnwick mcp add fs npx -y @modelcontextprotocol/server-filesystem .\n"
    "  tarnwick mcp add docs --http https://mcp.example.com/mcp --header "
    "\"Authorization=Bearer ${DOCS_TOKEN}\"\n"
    "\n"
    "Changes take effect on the next session; inside a running chat, use /mcp add to\n"
    "connect a server live.\n";

// This hint appears when enabled=true and auto_install=true. The first listing of the round trip
// (enabled=false) and the auto_install=false listing both drop the parenthetical.
const std::string kCodegraphRowNotInstalled =
    "codegraph        (built-in, not installed) [enabled=true auto_install=true]  run `tarnwick "
    "codegraph install` (or let auto_install fetch it on next startup)\n";

// Printed on stderr when an add lands in an untrusted project's file.
const std::string kUntrustedNote =
    "note: this project is not trusted, so its MCP servers stay held back; run /hooks trust "
    "inside chat to load them\n";

std::string added(const std::string& name) {
  return "added MCP server \"" + name +
         "\" — loads on the next session (or run `/mcp add` inside chat to connect it live "
         "now)\n";
}

// Writes home/.tarnwick/trust.json mapping the project's absolute path to true. Tests that need
// project servers loaded call it before running; the untrusted test leaves it out.
void trust(const BinaryRunner& r) {
  r.Tree().write("home/.tarnwick/trust.json", "{\"projects\": {\"" + r.Project() + "\": true}}");
}

// Reads a file back through config::LoadForEdit and returns the plugin names in file order.
std::vector<std::string> pluginNames(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& p : config::LoadForEdit(file).Plugins) out.push_back(p.Name);
  return out;
}

std::string read(const std::string& path) { return testing::TempTree::read(path); }

TEST(MCPCommand, UsageHelpAndUnknownSubcommand) {
  auto runner = newRunner();
  struct Case {
    Args args;
    std::string out, err;
    int status;
  };
  // Each row gives stdout, stderr and status. Usage errors exit 2 and help exits 0. "rm" is
  // accepted as remove but still needs a name. A literal --env value is refused with no file
  // written, as the check after the loop confirms.
  const Case cases[] = {
      {{"mcp"}, kMCPUsage, "", 2},
      {{"mcp", "--help"}, kMCPUsage, "", 0},
      {{"mcp", "-h"}, kMCPUsage, "", 0},
      {{"mcp", "help"}, kMCPUsage, "", 0},
      {{"mcp", "lst"}, kMCPUsage, "unknown mcp subcommand \"lst\"\n\n", 2},
      {{"mcp", "add"}, "", "mcp add: missing server name\n", 2},
      {{"mcp", "add", "-x"},
       "",
       "mcp add: first argument must be the server name, got \"-x\"\n",
       2},
      {{"mcp", "rm"}, "", "usage: tarnwick mcp remove <name>\n", 2},
      {{"mcp", "add", "gh", "--env", "GITHUB_TOKEN=ghp_x", "gh-mcp"},
       "",
       "mcp add: --env GITHUB_TOKEN holds a literal secret; keep it in the credentials file or "
       ".env and reference it as ${NAME}\n",
       2},
  };
  for (const Case& c : cases) {
    auto r = runner.Run(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(testing::TempTree::exists(runner.Project() + "/tarnwick.toml"));
}

TEST(MCPCommand, AddListRemoveRoundTrip) {
  auto runner = newRunner();
  trust(runner);
  const std::string file = runner.Project() + "/tarnwick.toml";

  // A fresh project with no tarnwick.toml lists only the codegraph row, with enabled=false.
  auto r = runner.Run({"mcp", "list"});
  EXPECT_EQ(r.out,
            "codegraph        (built-in, not installed) [enabled=false auto_install=true]  run "
            "`tarnwick codegraph install`\n");
  EXPECT_EQ(r.status, 0);

  // Only the flags before the command belong to the entry.
  r = runner.Run({"mcp", "add", "fs", "--env", "ROOT=/data", "node", "srv.js", "--env", "B=2"});
  EXPECT_EQ(r.out, added("fs"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const auto plugins = config::LoadForEdit(file).Plugins;
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].Command, "node");
  EXPECT_EQ(plugins[0].Args, (Args{"srv.js", "--env", "B=2"}));
  EXPECT_EQ(plugins[0].Env, (config::StringMap{{"ROOT", "/data"}}));

  // A header that references ${TOKEN} instead of holding a literal value is accepted.
  r = runner.Run({"mcp", "add", "remote", "--http", "https://h/mcp", "--header",
                  "Authorization=Bearer ${TOKEN}"});
  EXPECT_EQ(r.out, added("remote"));
  EXPECT_EQ(r.status, 0);

  // Each row has the name padded to a fixed column, the transport in parentheses, and then the
  // command with its args or the URL.
  const std::string rows =
      "fs               (stdio)  node srv.js --env B=2\n"
      "remote           (http)  https://h/mcp\n";
  // "ls" is accepted as list.
  r = runner.Run({"mcp", "ls"});
  EXPECT_EQ(r.out, kCodegraphRowNotInstalled + rows);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // Once a codegraph launcher exists, its row shows its path and "serve --mcp" instead of the
  // install hint.
  const std::string launcher = runner.WriteFakeProgram("codegraph", "exit 0\n");
  r = runner.Run({"mcp", "list"});
  EXPECT_EQ(r.out, "codegraph        (stdio, built-in) [enabled=true auto_install=true]  " +
                       launcher + " serve --mcp\n" + rows);
  // Removed so the later listings go back to the not-installed row.
  std::filesystem::remove(launcher);

  // An unknown name exits 1, prints nothing on stdout and leaves the file unchanged.
  r = runner.Run({"mcp", "remove", "nope"});
  EXPECT_EQ(r.err, "no MCP server named \"nope\" in config\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);

  r = runner.Run({"mcp", "remove", "fs"});
  EXPECT_EQ(r.out, "removed MCP server \"fs\"\n");
  EXPECT_EQ(r.status, 0);
  r = runner.Run({"mcp", "list"});
  EXPECT_EQ(r.out, kCodegraphRowNotInstalled + "remote           (http)  https://h/mcp\n");
}

TEST(MCPCommand, ListShowsAutoStartMarkAndNoInstallHintWhenAutoInstallIsOff) {
  auto runner = newRunner();
  trust(runner);
  // With auto_install=false the row keeps only the short hint. auto_start=false adds its own mark,
  // and the padded command "  srv " is listed trimmed.
  runner.Tree().write("project/tarnwick.toml",
                      "[codegraph]\nauto_install = false\n\n"
                      "[[plugins]]\nname = \"lazy\"\ncommand = \"  srv \"\nauto_start = false\n");
  auto r = runner.Run({"mcp", "list"});
  EXPECT_EQ(r.out,
            "codegraph        (built-in, not installed) [enabled=true auto_install=false]  run "
            "`tarnwick codegraph install`\n"
            "lazy             (stdio) [auto_start=false]  srv\n");
  EXPECT_EQ(r.status, 0);
}

TEST(MCPCommand, RemoveOfASharedNameTakesOnlyTheFirst) {
  auto runner = newRunner();
  trust(runner);
  const std::string file =
      runner.Tree().write("project/tarnwick.toml",
                          "[[plugins]]\nname = \"dup\"\ncommand = \"first\"\n\n"
                          "[[plugins]]\nname = \"other\"\ncommand = \"o\"\n\n"
                          "[[plugins]]\nname = \"dup\"\ncommand = \"second\"\n");
  // Only the first "dup" is deleted. The other entries keep their order, and the later "dup"
  // survives with command "second".
  auto r = runner.Run({"mcp", "remove", "dup"});
  EXPECT_EQ(r.out, "removed MCP server \"dup\"\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const auto plugins = config::LoadForEdit(file).Plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].Name, "other");
  EXPECT_EQ(plugins[1].Name, "dup");
  EXPECT_EQ(plugins[1].Command, "second");
}

// Servers declared by path are listed, never started, and a remote address loses its
// credentials in the listing.
TEST(MCPCommand, ListStartsNothingAndHidesURLCredentials) {
  auto runner = newRunner();
  // The built MCP packages must be present, so the test cannot pass just because the servers are
  // missing.
  const std::string packages = TW_MCP_PACKAGES;
  for (const char* server : {"server-everything", "server-filesystem"}) {
    ASSERT_TRUE(testing::TempTree::exists(packages + "/" + server + "/dist/index.js")) << server;
  }
  const std::string record = runner.Tree().path("node-was-run");
  runner.WriteFakeProgram("node", "echo \"$@\" >> '" + record + "'\n");
  runner.Tree().write("home/.config/tarnwick/config.toml",
                      "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"" +
                          packages +
                          "/server-everything/dist/index.js\", \"stdio\"]\n\n"
                          "[[plugins]]\nname = \"files\"\ncommand = \"node\"\nargs = [\"" +
                          packages + "/server-filesystem/dist/index.js\", \"" + runner.Project() +
                          "\"]\n\n"
                          "[[plugins]]\nname = \"remote\"\ntype = \"http\"\n"
                          "url = \"https://user:pw@h:8443/mcp?token=abc\"\n");
  auto r = runner.Run({"mcp", "list"});
  // The remote URL is listed without user:pw and without the query string; scheme, host, port and
  // path remain.
  EXPECT_EQ(r.out, kCodegraphRowNotInstalled + "everything       (stdio)  node " + packages +
                       "/server-everything/dist/index.js stdio\n" +
                       "files            (stdio)  node " + packages +
                       "/server-filesystem/dist/index.js " + runner.Project() + "\n" +
                       "remote           (http)  https://h:8443/mcp\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(testing::TempTree::exists(record));
}

// Three sources declare servers: the user config (provider p and plugin u), the project's
// tarnwick.toml (x) and the project's .mcp.json (m and kept, plus an unrelated "extra" object).
// Each test checks that an edit touches only the file that declares the server.
class MCPOneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = runner_.Tree().write("home/.config/tarnwick/config.toml",
                                 "[[providers]]\nname = \"p\"\nkind = \"openai\"\n"
                                 "base_url = \"https://p.example/v1\"\nmodels = [\"m1\"]\n\n"
                                 "[[plugins]]\nname = \"u\"\ncommand = \"u-server\"\n");
    project_ = runner_.Tree().write("project/tarnwick.toml",
                                    "[[plugins]]\nname = \"x\"\ncommand = \"x-server\"\n");
    // "1.50" is a string, and "extra" lists b before a, so a rewrite that renumbered values or
    // reordered keys would show.
    mcpJSON_ = runner_.Tree().write("project/.mcp.json",
                                    "{\"mcpServers\": {\"m\": {\"command\": \"m-server\"}, "
                                    "\"kept\": {\"command\": \"kept-cmd\", "
                                    "\"args\": [\"1.50\"]}}, \"extra\": {\"b\": 1, \"a\": 2}}");
  }

  BinaryRunner runner_ = newRunner();
  std::string user_, project_, mcpJSON_;
};

TEST_F(MCPOneFile, AddAndRemoveEditOnlyTheDeclaringFile) {
  trust(runner_);
  const std::string userBefore = read(user_), jsonBefore = read(mcpJSON_);
  // The add goes to the project's tarnwick.toml, and nothing from the other two files is copied
  // into it.
  auto r = runner_.Run({"mcp", "add", "y", "y-server"});
  EXPECT_EQ(r.out, added("y"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(pluginNames(project_), (Args{"x", "y"}));
  const std::string project = read(project_);
  for (const char* foreign : {"u-server", "m-server", "p.example", "kept-cmd"}) {
    EXPECT_EQ(project.find(foreign), std::string::npos) << foreign << " in\n" << project;
  }
  EXPECT_EQ(read(user_), userBefore);
  EXPECT_EQ(read(mcpJSON_), jsonBefore);

  // Removing u edits only the user file and keeps its provider table.
  r = runner_.Run({"mcp", "remove", "u"});
  EXPECT_EQ(r.out, "removed MCP server \"u\"\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(pluginNames(user_), Args{});
  EXPECT_NE(read(user_).find("p.example"), std::string::npos);
  EXPECT_EQ(read(project_), project);
  EXPECT_EQ(read(mcpJSON_), jsonBefore);

  const std::string userAfter = read(user_);
  r = runner_.Run({"mcp", "remove", "m"});
  EXPECT_EQ(r.out, "removed MCP server \"m\"\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The rewritten .mcp.json is indented by two spaces. Top level comes out as extra, then
  // mcpServers, while keys inside each object keep their order and "1.50" stays a string.
  EXPECT_EQ(
      read(mcpJSON_),
      "{\n  \"extra\": {\n    \"b\": 1,\n    \"a\": 2\n  },\n  \"mcpServers\": {\n"
      "    \"kept\": {\n      \"command\": \"kept-cmd\",\n      \"args\": [\n        \"1.50\"\n"
      "      ]\n    }\n  }\n}\n");
  EXPECT_EQ(read(project_), project);
  EXPECT_EQ(read(user_), userAfter);

  r = runner_.Run({"mcp", "remove", "m"});
  EXPECT_EQ(r.err, "no MCP server named \"m\" in config\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(MCPOneFile, UntrustedProjectShowsHeldBackServersAndNotes) {
  // Without trust, the add is still written, and the note on stderr says it will be held back.
  auto r = runner_.Run({"mcp", "add", "y", "y-server"});
  EXPECT_EQ(r.out, added("y"));
  EXPECT_EQ(r.err, kUntrustedNote);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(pluginNames(project_), (Args{"x", "y"}));

  r = runner_.Run({"mcp", "list"});
  // User servers come first, then the project's tarnwick.toml, then .mcp.json. Only the
  // project-declared entries carry the held-back mark.
  EXPECT_EQ(r.out, kCodegraphRowNotInstalled +
                       "u                (stdio)  u-server\n"
                       "x                (stdio)  x-server [held back: project not trusted]\n"
                       "y                (stdio)  y-server [held back: project not trusted]\n"
                       "kept             (stdio)  kept-cmd 1.50 [held back: project not trusted]\n"
                       "m                (stdio)  m-server [held back: project not trusted]\n");
  EXPECT_EQ(r.status, 0);

  // A server added to the user's file is not held back, so no note.
  std::filesystem::remove(project_);
  // With the project file gone, the add lands in the user file.
  r = runner_.Run({"mcp", "add", "z", "z-server"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pluginNames(user_), (Args{"u", "z"}));
}

TEST_F(MCPOneFile, AProjectFileThatDoesNotDecodeStaysAsItWas) {
  trust(runner_);
  // Unclosed table header and string, so the file fails to decode.
  const std::string broken = "[[plugins]\nname = \"x\n";
  runner_.Tree().write("project/tarnwick.toml", broken);
  for (const Args& args : {Args{"mcp", "add", "z", "z-server"}, Args{"mcp", "remove", "x"}}) {
    auto r = runner_.Run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_NE(r.err, "") << args[1];
    // A failed add or remove leaves the file byte for byte as it was.
    EXPECT_EQ(read(project_), broken) << args[1];
  }
  auto r = runner_.Run({"mcp", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // list also refuses, exiting 1 with an error that begins "config ".
  EXPECT_TRUE(r.err.starts_with("config ")) << r.err;
}

// The cc-switch database, built with the real sqlite3 program.
void makeCCSwitchDB(const BinaryRunner& runner, const std::vector<std::string>& rows) {
  // The database is built by running the sqlite3 program: the path and one SQL string holding the
  // schema followed by each row's INSERT. A failing ASSERT here ends only this helper, not the
  // calling test.
  runner.Tree().mkdir("home/.cc-switch");
  std::string sql =
      "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
      "server_config TEXT NOT NULL, enabled_codex BOOLEAN NOT NULL DEFAULT 0);";
  for (const std::string& row : rows) sql += row;
  proc::Cmd c{.Path = "sqlite3", .Args = {runner.Home() + "/.cc-switch/cc-switch.db", sql}};
  ASSERT_TRUE(proc::Start(c));
  auto status = c.Process->Wait(base::Context::Background());
  ASSERT_TRUE(status && status->Success());
}

TEST(MCPCommand, ImportKeepsLiteralValuesInAPrivateFileAndListsNoValue) {
  auto runner = newRunner();
  // Two of the three rows have a true last column, so two servers are imported and "off" is
  // skipped. The search row carries a literal key in its env.
  makeCCSwitchDB(runner,
                 {"INSERT INTO mcp_servers VALUES ('docs', 'Docs', "
                  "'{\"type\": \"http\", \"url\": \"https://d.example/mcp\"}', 1);",
                  "INSERT INTO mcp_servers VALUES ('search', 'Search', "
                  "'{\"command\": \"search-mcp\", \"env\": {\"SEARCH_API_KEY\": "
                  "\"sk-literal-4711\"}}', 1);",
                  "INSERT INTO mcp_servers VALUES ('off', 'Off', '{\"command\": \"x\"}', 0);"});
  auto r = runner.Run({"mcp", "import"});
  EXPECT_EQ(r.out,
            "imported 2 MCP servers from cc-switch (2 added, 0 updated) — servers load on the "
            "next session\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  const std::string file = runner.Project() + "/tarnwick.toml";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: the file holding the literal value must be owner
  // read-write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto plugins = config::LoadForEdit(file).Plugins;
  ASSERT_EQ(plugins.size(), 2u);
  // Index 1 is search, following the row order, and it keeps the literal value.
  EXPECT_EQ(plugins[1].Env, (config::StringMap{{"SEARCH_API_KEY", "sk-literal-4711"}}));

  r = runner.Run({"mcp", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("search           (stdio)  search-mcp"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-literal"), std::string::npos);
  EXPECT_EQ(r.err.find("sk-literal"), std::string::npos);

  for (const char* json : {"", "--json"}) {
    // An empty entry runs doctor with no extra argument; the other runs it with --json.
    r = json[0] ? runner.Run({"doctor", json}) : runner.Run({"doctor"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("search"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sk-literal"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("sk-literal"), std::string::npos) << r.err;
  }
}

// With no database under home, import fails with status 1 and an error on stderr.
TEST(MCPCommand, ImportWithoutCCSwitchFails) {
  auto runner = newRunner();
  auto r = runner.Run({"mcp", "import"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

}  // namespace
}  // namespace tarnwick::cli
