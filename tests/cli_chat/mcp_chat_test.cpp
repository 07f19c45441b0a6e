// /sandbox, /mcp, the MCP manager and the import picker at model level: the real
// controller, real configuration files in a temporary home and project (the working
// directory during each test), and the stdio MCP fixture as the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "cli/chat/mcp_manager.h"
#include "config/load.h"
#include "live_chat.h"
#include "plugin/host.h"
#include "base/env.h"
#include "style/width.h"
#include "support/build_paths.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// mcpReadFile returns the whole file as a string; a file that cannot be opened gives an empty
// string.
std::string mcpReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// LiveChat run from inside its project folder, as the program runs.
class McpChat : public LiveChat {
 protected:
  // SetUp saves the working directory and moves into the project, so the project's tarnwick.toml
  // and .mcp.json are found the way the program would find them.
  void SetUp() override {
    LiveChat::SetUp();
    back_ = std::filesystem::current_path();
    ASSERT_EQ(::chdir(project_.c_str()), 0);
  }
  // The controller is closed before the old working directory is restored.
  void TearDown() override {
    if (model && model->ctrl) model->ctrl->Close();
    std::filesystem::current_path(back_);
    LiveChat::TearDown();
  }
  std::string userConfig() const { return tmp_.path("xdg/tarnwick/config.toml"); }
  // appendUserConfig rewrites the whole file with the text added at the end, so entries pile up
  // after the config the LiveChat constructor wrote.
  void appendUserConfig(const std::string& text) { tmp_.write("xdg/tarnwick/config.toml", mcpReadFile(userConfig()) + text); }
  // fixtureEntry builds a [[plugins]] block that runs the MCP fixture; args is the inside of a
  // TOML array, and extra lines follow it.
  static std::string fixtureEntry(const std::string& name, const std::string& extra = "",
                                  const std::string& args = "\"serve\"") {
    return "\n[[plugins]]\nname = \"" + name + "\"\ncommand = \"" + std::string(TW_MCP_FIXTURE) +
           "\"\nargs = [" + args + "]\n" + extra;
  }
  /// A model without a controller or host, as a screen without a session.
  chatTUI& bare() {
    // No boot step runs, so model->ctrl and the host stay empty; only the clock and an 80×24 size
    // are set.
    chatTUI::options opts;
    opts.clock = clock;
    model = std::make_unique<chatTUI>(std::move(opts));
    model->Update(tui::Msg(tui::WindowSizeMsg{80, 24}));
    return *model;
  }
  /// Entries added to the transcript since from, joined.
  std::string since(size_t from) const {
    // since joins the transcript entries from index from onwards, each followed by a newline,
    // which makes whole-notice comparisons exact.
    std::string out;
    for (size_t i = from; i < model->transcript.size(); ++i) out += model->transcript[i] + "\n";
    return out;
  }
  bool connected(const std::string& name) {
    // connected polls for up to 30 seconds until the controller's host lists the server; with no
    // controller or host it keeps waiting.
    return tarnwick::testing::Eventually([&] {
      auto h = model->ctrl ? model->ctrl->Host() : nullptr;
      if (!h) return false;
      for (const auto& n : h->ServerNames()) {
        if (n == name) return true;
      }
      return false;
    }, std::chrono::seconds(30));
  }
  /// Runs a background connect command to its message and hands that to the model.
  void finish(const tui::Cmd& cmd) {
    // finish runs the command on the calling thread, opening any batches, and applies each message
    // it gives to the model in order.
    for (auto& msg : run(cmd)) model->Update(msg);
  }
  std::filesystem::path back_;
};

// ---- /sandbox ----

TEST_F(McpChat, SandboxReportFollowsTheConfiguration) {
  // An empty directory put on PATH hides bwrap for the cases that need no OS sandbox.
  const std::string noBwrap = tmp_.mkdir("emptybin");
  struct Case {
    const char* toml;
    bool bwrapOnPath;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"", true, {"  · sandbox\n  phase 0  file-writer confinement\n    write_roots  " + project_, "    bash        enforce\n", "    network     true"},
       {"workspace_root", "allow_write", "inactive"}},
      {"[sandbox]\nbash = \"off\"\nnetwork = false\n", false, {"    bash        off\n", "    network     false"}, {"inactive"}},
      {"[sandbox]\nbash = \"strict\"\n", false,
       {"    bash        enforce (inactive: no OS sandbox on this host — bash runs unconfined)\n"}, {}},
      {"[sandbox]\nworkspace_root = \"/w\"\nallow_write = [\"/a\", \"/b\"]\n", true,
       {"    workspace_root  /w\n    allow_write  /a, /b\n"}, {}},
  };
  // The bare model's showSandboxStatus reads only m.cfg, so each case loads the config file and
  // assigns it to the model by hand.
  chatTUI& m = bare();
  const std::string path = base::env::Get("PATH");
  for (const Case& c : cases) {
    tmp_.write("xdg/tarnwick/config.toml", c.toml);
    auto cfg = config::Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    m.cfg = std::make_shared<config::Config>(*cfg);
    env_.Set("PATH", c.bwrapOnPath ? path : noBwrap);
    const size_t before = m.transcript.size();
    m.showSandboxStatus();
    const std::string out = since(before);
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << c.toml << "\n" << out;
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.toml << "\n" << out;
  }
  // After PATH is restored, a null cfg gives the single "config not loaded" line.
  env_.Set("PATH", path);
  m.cfg.reset();
  const size_t before = m.transcript.size();
  m.showSandboxStatus();
  EXPECT_EQ(since(before), "  · sandbox: config not loaded\n");
}

// ---- /mcp subcommands ----

TEST_F(McpChat, SubcommandsAreExactAndReportEachOutcome) {
  // The "idle" server is configured with auto_start off, so it never connects during the test.
  appendUserConfig(fixtureEntry("idle", "auto_start = false\n"));
  chatTUI& m = start();
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"/mcp LIST",
       "  · unknown /mcp subcommand LIST — try: /mcp, /mcp list, /mcp show, /mcp add, /mcp connect, /mcp import, /mcp remove\n"},
      {"/mcp show", "  · usage: /mcp show <name>\n"},
      {"/mcp tools", "  · usage: /mcp tools <name>\n"},
      {"/mcp connect", "  · usage: /mcp connect <name>\n"},
      {"/mcp remove", "  · usage: /mcp remove <name>\n"},
      {"/mcp add x --bogus", "  · mcp add: unknown flag \"--bogus\"\n"},
      {"/mcp list", "  · no MCP servers configured — add a [[plugins]] entry in tarnwick.toml\n"},
      {"/mcp remove idle", "  · removed idle from config\n"},
      {"/mcp rm idle", "  · mcp remove: no MCP server named \"idle\"\n"},
  };
  // Every line is echoed with "  › " and followed by exactly one notice, and none of them opens
  // the manager; "/mcp LIST" shows that subcommand names are case-sensitive.
  for (const Case& c : cases) {
    const size_t before = m.transcript.size();
    const tui::Cmd cmd = enter(c.line);
    EXPECT_FALSE(m.mcpOpen()) << c.line;
    // The echoed line, then the notice.
    EXPECT_EQ(since(before), "  › " + std::string(c.line) + "\n" + c.want) << c.line;
  }
  // The earlier "/mcp remove idle" wrote its removal to the user config file.
  EXPECT_EQ(mcpReadFile(userConfig()).find("idle"), std::string::npos);
  // A credential in clear is refused before anything connects or is saved.
  const size_t before = m.transcript.size();
  // The clear-text token is refused with an "mcp add:" notice, and no connection starts.
  enter("/mcp add gh --env GITHUB_TOKEN=ghp_x node srv");
  EXPECT_NE(since(before).find("  · mcp add: "), std::string::npos);
  EXPECT_TRUE(m.mcpConnecting.empty());
  // A bare "/mcp" opens the manager on its list.
  enter("/mcp");
  EXPECT_TRUE(m.mcp.has_value());
  EXPECT_EQ(m.mcp->stage, mcpStage::list);
}

// The fixture holds back each handshake answer for 2 seconds, long enough for the model to be
// driven while the connect is still running.
TEST_F(McpChat, ConnectRunsInTheBackgroundWhileTheScreenWorks) {
  // The handshake's answers are held back 2 s.
  appendUserConfig(fixtureEntry("slow", "auto_start = false\n", "\"serve\", \"--delay-ms\", \"2000\""));
  chatTUI& m = start();
  const tui::Cmd cmd = enter("/mcp connect slow");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(m.mcpConnecting, std::vector<std::string>{"slow"});
  // The connect command runs on another thread, as the program's runtime would run it, while this
  // thread keeps calling Update.
  auto done = std::async(std::launch::async, [&] { return run(cmd); });
  // The update thread goes on: keys, the manager, frames, a refused second connect.
  size_t before = m.transcript.size();
  // A second connect to a server that is already connecting returns no command and only a notice.
  EXPECT_FALSE(enter("/mcp connect slow"));
  EXPECT_EQ(since(before), "  › /mcp connect slow\n  · mcp connect: slow is already connecting\n");
  enter("/mcp");
  key("j");
  EXPECT_NE(m.View().content.find("connecting slow…"), std::string::npos);
  // The future is still pending after the keys and the render, so none of them waited for the
  // handshake.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  key("esc");
  auto msgs = done.get();
  ASSERT_EQ(msgs.size(), 1u);
  before = m.transcript.size();
  // Applying the result on the update thread clears mcpConnecting, removes the "connecting" row
  // and sets the model's host.
  m.Update(msgs[0]);
  std::string out = since(before);
  EXPECT_EQ(out, "  · connected slow — 2 tools (available next message)\n");
  EXPECT_TRUE(m.mcpConnecting.empty());
  EXPECT_EQ(m.View().content.find("connecting slow"), std::string::npos);
  ASSERT_TRUE(m.host);
  EXPECT_EQ(m.host->ServerNames(), std::vector<std::string>{"slow"});
}

// An empty project tarnwick.toml exists, so the add saves into it; the project is not trusted, so
// a second notice says the server will be held back.
TEST_F(McpChat, AddIntoAnUntrustedProjectFileNotesItStaysHeldBack) {
  tmp_.write("project/tarnwick.toml", "");
  chatTUI& m = start();
  const tui::Cmd cmd = enter("/mcp add fx " + std::string(TW_MCP_FIXTURE) + " serve");
  const size_t before = m.transcript.size();
  finish(cmd);
  EXPECT_EQ(since(before),
            "  · connected fx — 2 tools, saved to config (available next message)\n"
            "  · note: this project is not trusted, so this server stays held back next session; run /hooks trust to keep it\n");
  const std::string saved = mcpReadFile(tmp_.path("project/tarnwick.toml"));
  EXPECT_NE(saved.find("\"fx\""), std::string::npos) << saved;
}

// ---- the snapshot ----

TEST_F(McpChat, SnapshotListsLiveServersOnceWithTheirConfiguration) {
  // The env value must never be drawn; only the key FOO may appear.
  appendUserConfig(fixtureEntry("fx", "env = { FOO = \"s3cret-value\" }\n"));
  appendUserConfig(fixtureEntry("codegraph", "auto_start = false\n"));
  chatTUI& m = start();
  ASSERT_TRUE(connected("fx"));
  // The snapshot reads the model's host, so it is copied from the controller by hand.
  m.host = m.ctrl->Host();
  const mcpSnapshot snap = m.buildMCPSnapshot();
  // Two rows: the live fx server, and the configured codegraph plugin entry in place of the
  // built-in row.
  ASSERT_EQ(snap.servers.size(), 2u);
  const mcpServerView& fx = snap.servers[0];
  EXPECT_EQ(fx.Name, "fx");
  EXPECT_EQ(fx.Status, "connected");
  EXPECT_EQ(fx.Transport, "stdio");
  EXPECT_EQ(fx.Command, TW_MCP_FIXTURE);
  EXPECT_EQ(fx.Args, std::vector<std::string>{"serve"});
  EXPECT_EQ(fx.EnvKeys, std::vector<std::string>{"FOO"});
  EXPECT_EQ(fx.Tools, 2);
  // The [[plugins]] entry named codegraph stands in for the built-in row.
  EXPECT_EQ(snap.servers[1].Name, "codegraph");
  EXPECT_EQ(snap.servers[1].Status, "disabled");
  EXPECT_TRUE(snap.servers[1].Configured);
  EXPECT_FALSE(snap.servers[1].BuiltIn);
  // No value of the environment is drawn anywhere.
  m.openMCPManager("fx");
  const std::string detail = m.mcp->render(80);
  EXPECT_NE(detail.find("Env:" + std::string(13, ' ') + "FOO"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("s3cret"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Auth:" + std::string(12, ' ') + "✓ authenticated"), std::string::npos) << detail;
}

// With no host, rows come from the config file alone: auto_start off gives "disabled", while a
// lazy tier and an enabled code graph both give "initializing".
TEST_F(McpChat, SnapshotWithoutAHostListsConfiguredServersAndTheCodeGraph) {
  struct Case {
    const char* toml;
    std::vector<std::pair<std::string, std::string>> rows;  // name, status
    bool err;
  } cases[] = {
      {"[[plugins]]\nname = \"off\"\ncommand = \"x\"\nauto_start = false\n\n"
       "[[plugins]]\nname = \"on\"\ncommand = \"x\"\ntier = \"lazy\"\n\n[codegraph]\nenabled = true\n",
       {{"off", "disabled"}, {"on", "initializing"}, {"codegraph", "initializing"}}, false},
      {"[codegraph]\nenabled = false\n", {{"codegraph", "disabled"}}, false},
      {"[[plugins]\nbroken", {}, true},
  };
  chatTUI& m = bare();
  for (const Case& c : cases) {
    tmp_.write("xdg/tarnwick/config.toml", c.toml);
    const mcpSnapshot snap = m.buildMCPSnapshot();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& v : snap.servers) got.emplace_back(v.Name, v.Status);
    EXPECT_EQ(got, c.rows) << c.toml;
    EXPECT_EQ(!snap.err.empty(), c.err) << c.toml;
    // Broken TOML gives no rows and a non-empty err, which the manager draws as a "config: " line.
    if (c.err) {
      mcpManager mgr;
      mgr.snapshot = snap;
      EXPECT_NE(mgr.render(80).find("config: "), std::string::npos);
    }
  }
  // Disabled for this session wins over the tier.
  tmp_.write("xdg/tarnwick/config.toml", "[[plugins]]\nname = \"on\"\ncommand = \"x\"\n");
  m.mcpDisabled["on"] = true;
  EXPECT_EQ(m.buildMCPSnapshot().servers.at(0).Status, "disabled");
}

// ---- keys ----

TEST_F(McpChat, ManagerKeysInEachStage) {
  // Rows are a, b and the disabled code graph; three presses of j leave sel at 2, so the cursor
  // stops on the last row.
  tmp_.write("xdg/tarnwick/config.toml",
             "[[plugins]]\nname = \"a\"\ncommand = \"x\"\nauto_start = false\n\n[[plugins]]\nname = \"b\"\n"
             "command = \"x\"\nauto_start = false\n\n[codegraph]\nenabled = false\n");
  chatTUI& m = bare();
  // An unknown name still opens the detail stage, with an empty name and the first row selected.
  enter("/mcp show nope");
  ASSERT_TRUE(m.mcp);
  EXPECT_EQ(m.mcp->stage, mcpStage::detail);
  EXPECT_EQ(m.mcp->name, "");
  EXPECT_EQ(m.mcp->selectedServer()->Name, "a");
  // "0", Tab and "r" do nothing in the detail.
  for (const char* k : {"0", "tab", "r"}) {
    key(k);
    EXPECT_EQ(m.mcp->stage, mcpStage::detail) << k;
    EXPECT_EQ(m.mcp->action, 0) << k;
  }
  key("esc");
  EXPECT_EQ(m.mcp->stage, mcpStage::list);
  key("esc");
  EXPECT_FALSE(m.mcp);

  // Esc from the tools stage opened without a name goes back to the list, not closed.
  enter("/mcp tools nope");
  EXPECT_EQ(m.mcp->stage, mcpStage::tools);
  key("esc");  // no name: back to the list
  EXPECT_EQ(m.mcp->stage, mcpStage::list);
  key("j");
  key("j");
  key("j");
  EXPECT_EQ(m.mcp->sel, 2);  // the code graph, the last row
  key("k");
  key("enter");
  EXPECT_EQ(m.mcp->stage, mcpStage::detail);
  EXPECT_EQ(m.mcp->name, "b");
  // "b" offers: Enable and connect, Edit config, Clear authentication? no; Remove server.
  const auto actions = mcpActionsFor(m.mcp->snapshot.configPath, *m.mcp->selectedServer());
  ASSERT_EQ(actions.back().kind, "remove");
  key(std::to_string(actions.size()));
  EXPECT_EQ(m.mcp->stage, mcpStage::confirmRemove);
  EXPECT_EQ(m.mcp->confirm, 1);
  key("enter");  // Cancel
  EXPECT_EQ(m.mcp->stage, mcpStage::detail);
  key(std::to_string(actions.size()));
  // "r" does nothing outside the list, so the confirm stage stays open.
  key("r");  // nothing outside the list
  EXPECT_EQ(m.mcp->stage, mcpStage::confirmRemove);
  // Without a session "y" still acts: the controller is missing.
  const size_t before = m.transcript.size();
  // "y" confirms the removal even while Cancel is highlighted; with no controller, the result is
  // the "no active session" notice.
  key("y");
  EXPECT_EQ(since(before), "  · mcp: no active session\n");
  key("q");
  EXPECT_FALSE(m.mcp);
}

TEST_F(McpChat, ConfirmingWithYRemovesWhileCancelIsHighlighted) {
  appendUserConfig(fixtureEntry("gone", "auto_start = false\n"));
  chatTUI& m = start();
  enter("/mcp show gone");
  const auto actions = mcpActionsFor(m.mcp->snapshot.configPath, *m.mcp->selectedServer());
  key(std::to_string(actions.size()));
  ASSERT_EQ(m.mcp->stage, mcpStage::confirmRemove);
  ASSERT_EQ(m.mcp->confirm, 1);
  const size_t before = m.transcript.size();
  key("y");
  EXPECT_EQ(since(before), "  · removed gone from config\n");
  EXPECT_EQ(m.mcp->stage, mcpStage::list);
  EXPECT_EQ(m.mcp->name, "");
  EXPECT_EQ(mcpReadFile(userConfig()).find("gone"), std::string::npos);
}

// The project file exists, so the enable is saved there before the connect runs; PATH holds no
// code graph binary, so the connect fails while the saved flag stays.
TEST_F(McpChat, CodegraphConnectStoresEnabledInTheSavedFileOnly) {
  // The project file is the one a save targets; it and the user's file disable the code
  // graph.
  tmp_.write("project/tarnwick.toml", "[codegraph]\nenabled = false\n");
  tmp_.write("project/.mcp.json", "{\"mcpServers\": {\"fromjson\": {\"command\": \"x\"}}}");
  env_.Set("PATH", tmp_.mkdir("emptybin2"));
  chatTUI& m = start();
  enter("/mcp show codegraph");
  ASSERT_EQ(m.mcp->selectedServer()->Status, "disabled");
  const tui::Cmd cmd = key("1");  // Enable and connect
  const std::string saved = mcpReadFile(tmp_.path("project/tarnwick.toml"));
  EXPECT_NE(saved.find("[codegraph]"), std::string::npos) << saved;
  EXPECT_NE(saved.find("enabled = true"), std::string::npos) << saved;
  // The saved file gets only the codegraph switch: servers from .mcp.json and the user file's
  // default model are not copied into it.
  EXPECT_EQ(saved.find("fromjson"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("local/m"), std::string::npos) << saved;
  EXPECT_EQ(mcpReadFile(userConfig()).find("[codegraph]\nenabled = true"), std::string::npos);
  const size_t before = m.transcript.size();
  finish(cmd);
  EXPECT_EQ(since(before), "  · mcp connect: codegraph is not installed\n");
  EXPECT_NE(mcpReadFile(tmp_.path("project/tarnwick.toml")).find("enabled = true"), std::string::npos);
}

// The file does not parse, so saveCodegraphEnabled refuses and leaves the file byte for byte as it
// was.
TEST_F(McpChat, CodegraphSwitchLeavesAFileThatDoesNotDecodeAlone) {
  tmp_.write("project/tarnwick.toml", "[codegraph\nenabled = ");
  chatTUI& m = bare();
  m.mcp.emplace();
  const std::string before = mcpReadFile(tmp_.path("project/tarnwick.toml"));
  EXPECT_FALSE(m.saveCodegraphEnabled(true));
  EXPECT_EQ(mcpReadFile(tmp_.path("project/tarnwick.toml")), before);
}

// ---- views ----

mcpServerView mcpView(std::string name, std::string status, std::string transport = "stdio") {
  // mcpView builds a configured row with the given name, status and transport, and nothing else
  // set.
  mcpServerView v;
  v.Name = std::move(name);
  v.Status = std::move(status);
  v.Transport = std::move(transport);
  v.Configured = true;
  return v;
}

// mcpWidestLine returns the widest line's display width, measured with style::Width rather than in
// bytes.
int mcpWidestLine(const std::string& block) {
  int w = 0;
  std::stringstream ss(block);
  for (std::string line; std::getline(ss, line);) w = std::max(w, style::Width(line));
  return w;
}

TEST_F(McpChat, ManagerViews) {
  mcpManager m;
  m.snapshot.configPath = "/home/u/.config/tarnwick/config.toml";
  m.snapshot.servers.push_back(mcpView("alpha", "connected"));
  // Asked for 30 columns the view is 40 wide; asked for 0 it is 80.
  EXPECT_EQ(mcpWidestLine(m.render(30)), 40);
  EXPECT_EQ(mcpWidestLine(m.render(0)), 80);

  // 25 rows, the 20th highlighted: rows 15 to 24 show.
  m.snapshot.servers.clear();
  // With 25 rows and srv20 selected, ten rows show (srv15–srv24), with 14 above and 1 below.
  for (int i = 1; i <= 25; ++i) m.snapshot.servers.push_back(mcpView("srv" + std::to_string(i), "deferred"));
  m.sel = 19;
  const std::string list = m.renderList(80);
  EXPECT_NE(list.find("↑ 14 more above\n  User MCPs (/home/u/.config/tarnwick/config.toml)\n    srv15 "), std::string::npos) << list;
  EXPECT_NE(list.find("  › srv20 "), std::string::npos);
  EXPECT_NE(list.find("srv24 "), std::string::npos);
  EXPECT_EQ(list.find("srv25 "), std::string::npos);
  EXPECT_EQ(list.find("srv14 "), std::string::npos);
  EXPECT_TRUE(list.ends_with("↓ 1 more below")) << list;

  // A failed remote server refused with 401.
  mcpServerView auth = mcpView("remote", "failed", "http");
  auth.URL = "https://u:p@h/mcp?key=x";
  auth.Error = "HTTP 401 Unauthorized";
  auth = withMCPPluginConfig(auth, config::PluginEntry{.Name = "remote", .Type = "http", .URL = auth.URL});
  EXPECT_EQ(mcpStatusLabel(auth), "⚠ needs authentication");
  EXPECT_EQ(mcpActionsFor("x", auth).front().label, "Authenticate");
  EXPECT_EQ(mcpCommandLine(auth), "https://h/mcp");
  // Any other failure offers Retry first.
  mcpServerView broken = mcpView("broken", "failed");
  broken.Error = "exec: no such file";
  EXPECT_EQ(mcpActionsFor("x", broken).front().label, "Retry");
  EXPECT_EQ(mcpStatusLabel(broken), "✕ failed");

  // streamable-http with only a URL shows neither a URL nor a Command line.
  m.snapshot.servers = {mcpView("stream", "deferred", "streamable-http")};
  m.snapshot.servers[0].URL = "https://h/mcp";
  m.sel = 0;
  m.stage = mcpStage::detail;
  std::string detail = m.render(80);
  EXPECT_EQ(detail.find("URL:"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("Command:"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Stream MCP Server"), std::string::npos) << detail;

  // The code graph's row.
  mcpServerView cg = withMCPCodegraphConfig(mcpView("", "initializing"), config::CodegraphConfig{});
  std::vector<std::string> labels;
  for (const auto& a : mcpActionsFor("x", cg)) labels.push_back(a.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Connect now", "Disable"}));

  // 15 tools: 14 lines and the more line.
  mcpServerView many = mcpView("many", "connected");
  // Fifteen tools: tool0–tool13 are listed and the last one is folded into "+1 more tools".
  for (int i = 0; i < 15; ++i) many.ToolList.push_back({"tool" + std::to_string(i), "does " + std::to_string(i)});
  many.Tools = 15;
  m.snapshot.servers = {many};
  m.stage = mcpStage::tools;
  const std::string tools = m.render(80);
  EXPECT_NE(tools.find("  tool13               does 13"), std::string::npos) << tools;
  EXPECT_EQ(tools.find("tool14 "), std::string::npos);
  EXPECT_NE(tools.find("  +1 more tools"), std::string::npos);

  // An action cursor left on entry 5 is drawn on the last of three.
  m.snapshot.servers = {mcpView("three", "connected")};  // Reconnect, Edit config, Disable..., Remove
  m.snapshot.servers[0].Configured = false;              // Reconnect, Disable, Remove
  m.stage = mcpStage::detail;
  m.action = 4;
  detail = m.render(80);
  EXPECT_EQ(m.action, 2);
  EXPECT_NE(detail.find("❯ 3. Remove server"), std::string::npos) << detail;
}

// ---- editor and opener ----

TEST_F(McpChat, EditAndOpenCommands) {
  // VISUAL runs through "sh -lc" with the path in single quotes; its first word becomes the
  // editor's name.
  env_.Unset("EDITOR");
  env_.Set("VISUAL", "code -w");
  auto l = mcpEditConfigLaunchCommand("tarnwick.toml");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->cmd->Path, "sh");
  EXPECT_EQ(l->cmd->Args, (std::vector<std::string>{"-lc", "code -w 'tarnwick.toml'"}));
  EXPECT_EQ(l->editor, "code");
  l = mcpEditConfigLaunchCommand("it's/tarnwick.toml");
  // A quote in the path is closed, escaped and reopened as '\''.
  EXPECT_EQ(l->cmd->Args[1], "code -w 'it'\\''s/tarnwick.toml'");

  env_.Unset("VISUAL");
  env_.Set("EDITOR", "nano");
  EXPECT_EQ(mcpEditConfigLaunchCommand("f")->cmd->Args, (std::vector<std::string>{"-lc", "nano 'f'"}));
  // With neither variable set, the lookup finds vi and runs it directly, with no shell.
  env_.Unset("EDITOR");
  l = mcpEditConfigLaunchCommand("f", [](const std::string& n) -> std::expected<std::string, base::Error> {
    if (n == "vi") return "/opt/vi";
    return std::unexpected(base::NewError("not found"));
  });
  EXPECT_EQ(l->cmd->Path, "/opt/vi");
  EXPECT_EQ(l->cmd->Args, std::vector<std::string>{"f"});
  EXPECT_EQ(l->editor, "vi");

  // The target is trimmed and passed to xdg-open; a blank target or blank config path gives an
  // error instead.
  auto open = mcpOpenCommand("  https://h/auth  ");
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)->Path, "xdg-open");
  EXPECT_EQ((*open)->Args, std::vector<std::string>{"https://h/auth"});
  EXPECT_EQ(mcpOpenCommand(" ").error().message(), "empty target");
  EXPECT_EQ(mcpEditConfigLaunchCommand(" ").error().message(), "no config path available");

  // Through the manager: the notices.
  chatTUI& m = bare();
  m.mcp.emplace();
  m.mcp->snapshot.configPath = "tarnwick.toml";
  env_.Set("VISUAL", "code -w");
  size_t before = m.transcript.size();
  EXPECT_TRUE(m.openMCPConfig());
  EXPECT_EQ(since(before), "  · opening config with code\n");
  env_.Unset("VISUAL");
  // With no editor on PATH it falls back to the system's default app and says so.
  env_.Set("PATH", tmp_.mkdir("noeditors"));
  before = m.transcript.size();
  EXPECT_TRUE(m.openMCPConfig());
  EXPECT_EQ(since(before),
            "  · no terminal editor found; opened config with the system default app. Set EDITOR=vim to edit in terminal.\n");

  // Authenticate opens the whole address; the notice shows it without credentials.
  mcpServerView remote = mcpView("remote", "failed", "http");
  remote.URL = "https://u:p@h/mcp?key=x";
  remote.Error = "401 Unauthorized";
  // Authenticate opens the full URL, credentials included, while the notice after the run shows it
  // without userinfo or query.
  const auto msgs = run(m.authenticateMCP(remote));
  ASSERT_EQ(msgs.size(), 1u);
  const auto* exec = msgs[0].As<tui::ExecMsg>();
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->cmd->Args, std::vector<std::string>{"https://u:p@h/mcp?key=x"});
  before = m.transcript.size();
  m.Update(exec->done(base::Error()));
  EXPECT_EQ(since(before), "  · authorization page: https://h/mcp\n");
  // A stdio server with no auth status gives no command, only a notice.
  remote.Transport = "stdio";
  remote.AuthStatus.clear();
  EXPECT_FALSE(m.authenticateMCP(remote));
  EXPECT_EQ(m.transcript.back(), "  · mcp auth: no authorization URL was returned; view logs for details");
}

// ---- import picker ----

TEST_F(McpChat, ImportPickerKeysAndRows) {
  chatTUI& m = bare();
  auto candidate = [](std::string name, bool rec) {
    config::MCPImportCandidate c;
    c.Entry.Name = std::move(name);
    c.Recommended = rec;
    c.Reasons = {rec ? "recommended" : "personal"};
    return c;
  };
  const std::string longName(40, 'n');
  // The cursor stops at 0 and at the last row; short names are padded to a fixed column that the
  // 40-character name overruns.
  m.mcpImport = mcpImportPicker{{candidate("a", false), candidate(longName, false)}, 0, {false, false}};
  key("k");
  EXPECT_EQ(m.mcpImport->cursor, 0);
  key("j");
  key("j");
  EXPECT_EQ(m.mcpImport->cursor, 1);
  const std::string drawn = m.renderMCPImport();
  EXPECT_NE(drawn.find("› [ ] " + longName + " personal"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("  [ ] a" + std::string(33, ' ') + " personal"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Import MCP from cc-switch"), std::string::npos);
  const size_t before = m.transcript.size();
  // Enter with nothing ticked closes the picker with a "nothing selected" notice.
  key("enter");
  EXPECT_FALSE(m.mcpImport);
  EXPECT_EQ(since(before), "  · mcp import: nothing selected\n");
  // Space ticks; Esc closes without importing.
  m.mcpImport = mcpImportPicker{{candidate("a", true)}, 0, {true}};
  // Space toggles the row under the cursor, so the pre-ticked row becomes unticked.
  key("space");
  EXPECT_FALSE(m.mcpImport->checked[0]);
  key("esc");
  EXPECT_FALSE(m.mcpImport);
}

}  // namespace
}  // namespace tarnwick::cli
