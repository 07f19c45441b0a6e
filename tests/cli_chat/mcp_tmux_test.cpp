// MCP in the built program's chat, in a real terminal: /mcp list, the MCP manager and its
// actions, /mcp add and the cc-switch import, against real MCP servers (the pinned npm
// servers started by node, the stdio fixture) and a remote server that answers 401.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_chat/chat_tmux.h"
#include "config/load.h"
#include "style/width.h"
#include "support/build_paths.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatPane;
using testsupport::StandaloneChatServer;
using ::tarnwick::testing::Eventually;
using ::tarnwick::testing::TempTree;

const std::string kPackages = TW_MCP_PACKAGES;

std::string mcpPlugin(const std::string& name, const std::string& command, const std::string& args,
                      const std::string& extra = "") {
  return "\n[[plugins]]\nname = \"" + name + "\"\ncommand = \"" + command + "\"\nargs = [" + args + "]\n" + extra;
}

class McpTmux : public testsupport::ChatTmuxTest {
 protected:
  ChatPane& open(const ChatPane::Options& o = {}) {
    ChatTmuxTest::open({"chat"}, o).see("tarnwick chat");
    return *pane_;
  }
  /// Closes the manager with "q" and waits until text, which it showed, is gone.
  /// Closes the manager from wherever it stands: "q" until the status row is the idle
  /// one again. A view that still shows a moment after the key proves nothing, so the
  /// wait is for the whole manager to be gone.
  void close(const std::string& text) {
    for (int i = 0; i < 3; ++i) {
      pane_->key("q");
      if (::tarnwick::testing::Eventually(
              [&] { return pane_->t().capture().find("· ready (") != std::string::npos; },
              std::chrono::seconds(15))) {
        return;
      }
    }
    ADD_FAILURE() << "the manager did not close: " << text << "\n" << pane_->t().capture();
  }
  /// The names of the [[plugins]] entries of the user's file.
  std::vector<std::string> pluginNames() const {
    std::vector<std::string> out;
    for (const auto& e : config::LoadForEdit(userConfigPath()).Plugins) out.push_back(e.Name);
    return out;
  }
  /// Repeats /mcp list until the pane shows text: servers start in the background. A
  /// server that missed its start-up limit (node on a loaded machine can take longer) is
  /// connected again, as its user would, and the listing is asked for again.
  bool listShows(const std::string& text, const std::string& slow = "everything") {
    const bool shown = Eventually([&] {
      pane_->line("/mcp list");
      if (Eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(2))) return true;
      if (lastRowWith("! " + slow + " (stdio)").find("context deadline exceeded") != std::string::npos) {
        pane_->line("/mcp connect " + slow);
        Eventually([&] {
          const std::string s = screen();
          return s.find("  · connected " + slow + " — ") != std::string::npos ||
                 s.find("  · mcp connect: ") != std::string::npos;
        }, std::chrono::seconds(15));
      }
      return false;
    }, std::chrono::seconds(90));
    if (!shown) ADD_FAILURE() << "/mcp list never showed " << text << "\n" << screen();
    return shown;
  }

  /// The last row of the pane that holds text, or "".
  std::string lastRowWith(const std::string& text) {
    const std::string s = screen();
    const size_t at = s.rfind(text);
    if (at == std::string::npos) return "";
    const size_t begin = s.rfind('\n', at);
    const size_t end = s.find('\n', at);
    return s.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
  }
  /// Waits until /mcp list shows the everything server connected with its prompts and
  /// resources. Each is fetched in the background by a second start of the server within
  /// the same start-up limit, which node on a loaded machine can miss; then the server is
  /// reconnected from its manager, as its user would.
  bool everythingComplete() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!listShows("✓ everything")) return false;
      pane_->line("/mcp list");
      if (Eventually([&] {
            const std::string row = lastRowWith(" everything (stdio)");
            return row.find("✓ everything") != std::string::npos && row.find(" 0 prompts") == std::string::npos &&
                   row.find(" 0 resources") == std::string::npos;
          }, std::chrono::seconds(2))) {
        return true;
      }
      if (std::chrono::steady_clock::now() - since < std::chrono::seconds(30)) continue;
      pane_->line("/mcp show everything");
      pane_->see("2. Reconnect");
      pane_->key("2");
      Eventually([&] {
        const std::string s = screen();
        return s.find("  · connected everything — ") != std::string::npos || s.find("  · mcp connect: ") != std::string::npos;
      }, std::chrono::seconds(15));
      close("Everything MCP Server");
      since = std::chrono::steady_clock::now();
    }
    ADD_FAILURE() << "everything never listed its prompts and resources\n" << screen();
    return false;
  }

  std::unique_ptr<StandaloneChatServer> remote_;
};

TEST_F(McpTmux, ManagerListsServersAndRunsTheirActions) {
  std::vector<testsupport::ScriptedResponse> denied(30, testsupport::HTTPError(401, "unauthorized"));
  remote_ = std::make_unique<StandaloneChatServer>(denied);
  const std::string remoteURL = remote_->BaseURL() + "/chat/completions";
  serve({}, mcpPlugin("everything", "node", "\"" + kPackages + "/server-everything/dist/index.js\", \"stdio\"") +
            mcpPlugin("crashy", TW_MCP_FIXTURE, "\"crash\"") +
            "\n[[plugins]]\nname = \"remote\"\ntype = \"http\"\nurl = \"" + remoteURL + "\"\n" +
            mcpPlugin("spare", TW_MCP_FIXTURE, "\"serve\""));
  const std::string opened = runner_.Tree().path("opened-url");
  runner_.WriteFakeProgram("xdg-open", "#!/bin/sh\necho \"$@\" > '" + opened + "'\n");
  const std::string editor = runner_.WriteFakeProgram("edit-marker", "#!/bin/sh\necho '# edited by the test' >> \"$1\"\n");
  // Wide enough for the lines naming the config file to stay on one row, however deep the
  // temporary folder lies.
  const int width = std::max(120, style::Width("   User MCPs (" + userConfigPath() + ")") + 20);
  ChatPane& p = open({.width = width, .height = 40, .addEnv = {"VISUAL=" + editor}});

  ASSERT_TRUE(everythingComplete());
  ASSERT_TRUE(listShows("MCP servers (2)"));  // everything and spare
  p.see("! crashy");
  p.see("plugin \"remote\": initialize: http 401");
  p.see("prompts");
  p.see("resources");

  p.line("/mcp");
  p.see("Manage MCP servers");
  p.see("5 servers");
  p.see("User MCPs (" + userConfigPath() + ")");
  p.see("Built-in MCPs");
  p.see("↑/↓ navigate · r refresh · Enter for details · Esc to close");
  close("Manage MCP servers");

  p.line("/mcp show everything");
  p.see("Everything MCP Server");
  p.see("Status:          ✓ connected");
  p.see("Capabilities:    tools, prompts, resources");
  p.see("1. View tools");
  p.key("1");
  p.see("everything tools");
  p.see("echo");
  p.key("Escape");
  p.see("2. Reconnect");

  // Reconnect: disconnected, then connected again with a fresh count.
  p.key("2");
  p.see("  · connected everything — ");
  p.see("tools (available next message)");

  // Disable for this session: listed as disabled, nothing written.
  const std::string before = userConfig();
  p.see("4. Disable for this session");
  p.key("4");
  p.see("  · disabled everything for this session");
  p.key("Escape");
  p.see("○ disabled");
  EXPECT_EQ(userConfig(), before);
  close("Manage MCP servers");

  // The failed command: its logs show its error.
  p.line("/mcp show crashy");
  p.see("Crashy MCP Server");
  p.see("✕ failed");
  p.see("2. View logs");
  p.key("2");
  p.see("crashy logs");
  p.see("boom");
  p.key("Escape");
  // Back on the detail before the next key: an Escape and a key read together are one
  // Alt chord.
  p.see("1. Retry");
  close("Crashy MCP Server");

  // The remote server that answers 401: Authenticate opens the address.
  p.line("/mcp show remote");
  p.see("Remote MCP Server");
  p.see("⚠ needs authentication");
  p.see("1. Authenticate");
  p.key("1");
  ASSERT_TRUE(Eventually([&] { return TempTree::exists(opened) && TempTree::read(opened).ends_with("\n"); },
                         std::chrono::seconds(30)));
  std::string url = TempTree::read(opened);
  while (!url.empty() && url.back() == '\n') url.pop_back();
  EXPECT_NE(url.find("127.0.0.1"), std::string::npos) << url;
  p.see("  · authorization page: " + url);
  close("Remote MCP Server");

  // Edit config: the terminal goes to the editor and comes back.
  p.line("/mcp show spare");
  p.see("Spare MCP Server");
  p.see("3. Edit config");
  p.key("3");
  p.see("  · edit config: " + userConfigPath());
  p.see("Spare MCP Server");  // repainted
  EXPECT_NE(userConfig().find("# edited by the test"), std::string::npos);

  // Remove: the confirmation opens on Cancel; Enter goes back; y removes.
  p.see("5. Remove server");
  p.key("5");
  p.see("Remove MCP server \"spare\"?");
  p.key("Enter");
  p.see("Spare MCP Server");
  p.key("5");
  p.see("Remove MCP server \"spare\"?");
  p.key("y");
  p.see("  · disconnected spare and removed it from config");
  EXPECT_EQ(pluginNames(), (std::vector<std::string>{"everything", "crashy", "remote"}));
}

TEST_F(McpTmux, CodegraphSwitchAndAddConnectWithoutHoldingTheScreen) {
  serve({testsupport::ChatTurn().Text("fine").Response()});
  ChatPane& p = open();
  // The code graph is off in the user's file, the file a save goes to.
  p.line("/mcp show codegraph");
  p.see("Codegraph MCP Server");
  p.see("1. Enable and connect");
  p.key("1");
  p.see("  · mcp connect: codegraph is not installed");
  EXPECT_TRUE(config::LoadForEdit(userConfigPath()).Codegraph.Enabled) << userConfig();
  EXPECT_FALSE(TempTree::exists(runner_.Project() + "/tarnwick.toml"));
  close("Codegraph MCP Server");

  const std::string dir = runner_.Tree().mkdir("shared");
  p.line("/mcp add fs2 node " + kPackages + "/server-filesystem/dist/index.js " + dir);
  p.see("  · connected fs2 — ");
  p.see("tools, saved to config (available next message)");
  p.line("hello");
  p.see("fine");
  const auto bodies = server_->WaitForBodies(1);
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies[0].find("mcp__fs2__"), std::string::npos);

  p.line("/mcp add gh --env GITHUB_TOKEN=ghp_x node srv");
  p.see("  · mcp add: --env GITHUB_TOKEN holds a literal secret");
  EXPECT_EQ(userConfig().find("ghp_x"), std::string::npos);
}

TEST_F(McpTmux, ImportFromCCSwitchKeepsTheWrittenFilePrivate) {
  serve({});
  const std::string db = runner_.Tree().mkdir("home/.cc-switch") + "/cc-switch.db";
  auto row = [](const std::string& id, const std::string& config) {
    return "INSERT INTO mcp_servers VALUES ('" + id + "', '" + id + "', '" + config + "', 1);";
  };
  const std::string serve = "{\"type\":\"stdio\",\"command\":\"" + std::string(TW_MCP_FIXTURE) + "\",\"args\":[\"serve\"]}";
  proc::Cmd sqlite;
  sqlite.Path = "sqlite3";
  sqlite.Args = {db, "CREATE TABLE mcp_servers (id TEXT, name TEXT, server_config TEXT, enabled_codex INTEGER);" +
                         row("alpha", serve) + row("beta", serve)};
  ASSERT_TRUE(proc::Start(sqlite));
  ASSERT_TRUE(sqlite.Process->Wait(base::Context::Background()));
  ChatPane& p = open({.width = 140});
  p.line("/mcp import");
  p.see("Import MCP from cc-switch");
  p.see("› [x] alpha");
  p.see("  [x] beta");
  p.key("Space");
  p.see("› [ ] alpha");
  p.key("Enter");
  p.see("  · imported 1 selected MCP servers from cc-switch (1 added, 0 updated, 1 connected, 0 failed, 0 skipped)");
  EXPECT_EQ(pluginNames(), std::vector<std::string>{"beta"});
  struct stat st {};
  ASSERT_EQ(::stat(userConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tarnwick::cli
