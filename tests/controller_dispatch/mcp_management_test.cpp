// MCP server and skill management against real configuration files and real servers: the
// one file that is written, what it gains and keeps, the refusals, the trust gate, the
// code-graph server through a fake launcher, and the skill switches.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/load.h"
#include "config/paths.h"
#include "control/control_test_util.h"
#include "control/controller.h"
#include "controller/controller_fixture.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "support/env_override.h"
#include "tool/tool.h"

namespace tarnwick::control {
namespace {

using plugin::testutil::kFixture;
using plugin::testutil::kPackages;
using tarnwick::testing::TempTree;
using testing::ControllerFixture;

config::PluginEntry entry(std::string name, std::string command, std::vector<std::string> args) {
  config::PluginEntry e;
  e.Name = std::move(name);
  e.Command = std::move(command);
  e.Args = std::move(args);
  return e;
}

// Runs the fixture server with the mode as its only argument, "serve" by default.
config::PluginEntry fixtureEntry(std::string name, std::string mode = "serve") {
  return entry(std::move(name), kFixture, {std::move(mode)});
}

// Wraps the text in double quotes without escaping, for the paths written into TOML and JSON here.
std::string dq(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A controller in a workspace that is the working directory, with a home and a user
// configuration folder of its own; the project is trusted unless a test says otherwise.
class McpManagementTest : public ::testing::Test {
 protected:
  McpManagementTest() {
    env_.Set("HOME", f_.tree.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", f_.tree.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    // The cache directory is redirected as well, so servers started by the tests write only inside
    // the temporary tree.
    env_.Set("TARNWICK_CACHE_DIR", f_.tree.mkdir("cache"));
  }
  void SetUp() override {
    skill::Skill review;
    // The differing case lets later tests look skills up as "REVIEW" or "review".
    review.Name = "Review";
    review.Scope = "user";
    skill::Skill lint;
    lint.Name = "lint";
    lint.Scope = "project";
    f_.opts.Skills = {review, lint};
    f_.opts.AllSkills = {review, lint};
    f_.Build();
  }
  void TearDown() override {
    // The host, if one was created, is closed before the controller.
    if (auto h = f_.ctl->Host()) h->Close();
    f_.ctl->Close();
  }
  void trust() {
    // Marks the workspace root trusted in the home's trust file. Tests that skip this run as
    // untrusted.
    f_.tree.write("home/.tarnwick/trust.json", "{\"projects\": {" + dq(f_.root) + ": true}}");
  }
  std::string userConfig() const { return f_.tree.path("xdg/tarnwick/config.toml"); }
  std::string projectConfig() const { return f_.root + "/tarnwick.toml"; }
  std::vector<std::string> toolsWithPrefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& n : f_.tools->Names()) {
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }

  ControllerFixture f_;
  testsupport::EnvOverride env_;
  // Declared last, so the workspace is the working directory for the whole test and the previous
  // directory returns first at teardown.
  control::testutil::InDir in_{f_.root};
};

// The session's host is given, with bounds that leave node time to start on a loaded machine.
class McpManagementNodeTest : public McpManagementTest {
 protected:
  void SetUp() override {
    f_.opts.Host = plugin::testutil::GenerousHost();
    McpManagementTest::SetUp();
  }
};

TEST_F(McpManagementNodeTest, AddWritesOnlyTheEntryToTheProjectFile) {
  trust();
  // A user config, a project config with an agent setting and a .mcp.json, none of whose entries
  // may be copied into the project file.
  f_.tree.write("xdg/tarnwick/config.toml",
                "default_model = \"userpick\"\n\n[[plugins]]\nname = \"userserver\"\ncommand = "
                "\"/bin/false\"\n");
  f_.tree.write("ws/tarnwick.toml", "[agent]\nauto_plan = \"on\"\n");
  f_.tree.write("ws/.mcp.json", R"({"mcpServers": {"jsonserver": {"command": "/bin/false"}}})");
  std::string files = f_.tree.mkdir("ws/files");
  auto fs = entry("fs", "node", {kPackages + "/server-filesystem/dist/index.js", files});

  // On success the result is the number of tools the server registered, 14 for this filesystem
  // server.
  auto n = f_.ctl->AddMCPServer(fs);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 14);
  EXPECT_EQ(toolsWithPrefix("mcp__fs__").size(), 14u);
  std::string project = TempTree::read(projectConfig());
  // LoadForEdit reads the project file alone. It must hold just the new entry, with the existing
  // agent setting kept.
  config::Config saved = config::LoadForEdit(projectConfig());
  ASSERT_EQ(saved.Plugins.size(), 1u);
  EXPECT_EQ(saved.Plugins[0], fs);
  EXPECT_EQ(saved.Agent.AutoPlan, "on");
  for (std::string_view absent : {"userserver", "jsonserver", "userpick"}) {
    EXPECT_EQ(project.find(absent), std::string::npos) << absent << " in\n" << project;
  }
  // The user file's server is listed first, then the project file's, then the .mcp.json server.
  EXPECT_EQ(f_.ctl->ConfiguredMCPNames(),
            (std::vector<std::string>{"userserver", "fs", "jsonserver"}));
  EXPECT_EQ(f_.ctl->DisconnectedMCPNames(), (std::vector<std::string>{"userserver", "jsonserver"}));

  // A second add under a connected name is refused.
  auto again = f_.ctl->AddMCPServer(fs);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), R"(server "fs" is already connected)");
}

TEST_F(McpManagementTest, RejectedAndUnsavableEntriesStayConnected) {
  // An empty name still connects, but config validation rejects the entry, so no project file is
  // created.
  auto blank = f_.ctl->AddMCPServer(fixtureEntry(""));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(),
            "connected, but config rejected the entry: plugin: name is required");
  EXPECT_FALSE(std::filesystem::exists(projectConfig()));

  const std::string bad = "this = = is not toml\n";
  // The project file does not decode: the add fails at saving, the file keeps its bytes and the
  // server stays connected.
  f_.tree.write("ws/tarnwick.toml", bad);
  auto refused = f_.ctl->AddMCPServer(fixtureEntry("kept"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connected, but saving config failed: save: "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("did not decode; not overwriting it: "),
            std::string::npos);
  EXPECT_EQ(TempTree::read(projectConfig()), bad);
  auto names = f_.ctl->Host()->ServerNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "kept"), names.end());
}

TEST_F(McpManagementTest, ServerThatNeverAnswersFailsAtItsDeadline) {
  const std::string project = "[agent]\nauto_plan = \"on\"\n";
  f_.tree.write("ws/tarnwick.toml", project);
  auto began = std::chrono::steady_clock::now();
  // In "silent" mode the server never answers. The add fails at its deadline after at least 5
  // seconds and leaves both config files as they were.
  auto r = f_.ctl->AddMCPServer(fixtureEntry("slow", "silent"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos)
      << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(TempTree::read(projectConfig()), project);
  EXPECT_FALSE(std::filesystem::exists(userConfig()));
}

TEST_F(McpManagementTest, ImportCountsRemoveAndDisconnect) {
  trust();
  f_.tree.write(
      "ws/tarnwick.toml",
      "[[plugins]]\nname = \"b\"\ncommand = " + dq(kFixture) +
          "\nargs = [\"serve\"]\n\n[[plugins]]\nname = \"gone\"\ncommand = \"/bin/false\"\n");
  // "a" is given twice and "b" is already declared in the project file. The six counts are
  // compared as one value, and "a" ends up configured once.
  auto counts = f_.ctl->ImportMCPEntries({fixtureEntry("a"), fixtureEntry("a"), fixtureEntry("b")});
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (Controller::ImportCounts{3, 1, 2, 2, 0, 1}));
  EXPECT_EQ(f_.ctl->ConfiguredMCPNames(), (std::vector<std::string>{"b", "gone", "a"}));

  // A configured server that never connected, with the stand-in tool start-up gave it.
  f_.AddFake("mcp__gone__search", true);
  // Removing a server that never connected returns false, drops its tools and removes its project
  // entry.
  auto removed = f_.ctl->RemoveMCPServer("gone");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(toolsWithPrefix("mcp__gone__").empty());
  EXPECT_EQ(f_.ctl->ConfiguredMCPNames(), (std::vector<std::string>{"b", "a"}));

  // Removing a connected server returns true and drops its tools.
  auto live = f_.ctl->RemoveMCPServer("a");
  ASSERT_TRUE(live);
  EXPECT_TRUE(*live);
  EXPECT_TRUE(toolsWithPrefix("mcp__a__").empty());

  auto unknown = f_.ctl->RemoveMCPServer("x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(no MCP server named "x")");

  f_.AddFake("mcp__lazy__t", true);
  // Disconnecting drops a name's tools even when it has no config entry. A second call finds
  // nothing left and returns false.
  EXPECT_TRUE(f_.ctl->DisconnectMCPServer("lazy"));
  EXPECT_TRUE(toolsWithPrefix("mcp__lazy__").empty());
  EXPECT_FALSE(f_.ctl->DisconnectMCPServer("lazy"));
  // Disconnecting keeps the configuration, so "b" stays listed while "a", which was removed, does
  // not.
  EXPECT_TRUE(f_.ctl->DisconnectMCPServer("b"));
  EXPECT_TRUE(toolsWithPrefix("mcp__b__").empty());
  EXPECT_EQ(f_.ctl->ConfiguredMCPNames(), (std::vector<std::string>{"b"}));
}

TEST_F(McpManagementTest, ServerOfAnotherFileIsNotReportedRemoved) {
  trust();
  f_.tree.write("ws/tarnwick.toml", "[agent]\nauto_plan = \"off\"\n");
  f_.tree.write("ws/.mcp.json", R"({"mcpServers": {"j": {"command": "/bin/false"}}})");
  // A server declared only in .mcp.json cannot be removed through tarnwick.toml.
  auto r = f_.ctl->RemoveMCPServer("j");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      R"(MCP server "j" is not declared in tarnwick.toml; remove it from the file that declares it)");
}

TEST_F(McpManagementTest, CodegraphThroughAFakeLauncher) {
  // Called with init and a directory, the launcher creates .codegraph there. Otherwise it runs the
  // fixture serving two tools.
  std::string launcher =
      f_.tree.write("bin/codegraph",
                    "#!/bin/sh\nif [ \"$1\" = init ]; then mkdir -p \"$2/.codegraph\"; exit 0; fi\n"
                    "exec " +
                        dq(kFixture) + " serve --tools codegraph_search,codegraph_status\n");
  // owner_all gives the owner execute permission, so the script can be launched.
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  f_.tree.write("xdg/tarnwick/config.toml", "[codegraph]\npath = " + dq(launcher) + "\n");

  // Configured names are matched case-sensitively here.
  auto miss = f_.ctl->ConnectConfiguredMCPServer("Codegraph");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), R"(no configured MCP server named "Codegraph")");

  // The stand-in that start-up registered goes when the live tools arrive.
  f_.AddFake("mcp__codegraph__stale", true);
  // Connecting replaces the previously registered codegraph tool with the two live ones, and runs
  // init on the workspace, as the directory check shows.
  f_.ctl->Submit("/mcp connect codegraph");
  EXPECT_EQ(f_.sink->Notices(), (std::vector<std::string>{"connected codegraph — 2 tools"}));
  EXPECT_EQ(toolsWithPrefix("mcp__codegraph__"),
            (std::vector<std::string>{"mcp__codegraph__codegraph_search",
                                      "mcp__codegraph__codegraph_status"}));
  EXPECT_TRUE(f_.tools->Get("mcp__codegraph__codegraph_search")->ReadOnly());
  EXPECT_TRUE(std::filesystem::is_directory(f_.root + "/.codegraph"));
}

TEST_F(McpManagementTest, CodegraphChecks) {
  struct Case {
    std::string userConfig;
    std::string err;
  };
  const Case cases[] = {
      {"[codegraph]\nenabled = false\n", "codegraph is disabled in config"},
      {"[codegraph]\npath = \"/nonexistent/codegraph\"\n", "codegraph is not installed"},
  };
  // PATH points at an empty directory so codegraph can only come from the config's path.
  env_.Set("PATH", f_.tree.mkdir("emptybin"));
  for (const Case& c : cases) {
    f_.tree.write("xdg/tarnwick/config.toml", c.userConfig);
    auto r = f_.ctl->ConnectConfiguredMCPServer("codegraph");
    ASSERT_FALSE(r) << c.userConfig;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Neither failure created a host.
  EXPECT_FALSE(f_.ctl->Host());
}

TEST_F(McpManagementTest, HeldBackServersStayHeldBack) {
  std::string log = f_.tree.path("a.log");
  // The project is untrusted, so the .mcp.json server is not listed and connecting is refused. The
  // log never appears because the fixture never started.
  f_.tree.write("ws/.mcp.json", R"({"mcpServers": {"a": {"command": )" + dq(kFixture) +
                                    R"(, "args": ["serve", "--log", )" + dq(log) + "]}}}");
  EXPECT_TRUE(f_.ctl->ConfiguredMCPNames().empty());
  EXPECT_TRUE(f_.ctl->DisconnectedMCPNames().empty());
  auto r = f_.ctl->ConnectConfiguredMCPServer("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "MCP server \"a\" is held back because this project is not trusted — run /hooks "
            "trust to enable it");
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(f_.ctl->Host());
}

TEST_F(McpManagementTest, SkillSwitchesWriteTheUserFile) {
  EXPECT_TRUE(f_.ctl->SkillEnabled("Review"));
  // Skill names match regardless of case. Disabling writes the skill's stored name into the user
  // config.
  ASSERT_TRUE(f_.ctl->SetSkillEnabled("REVIEW", false));
  std::string user = TempTree::read(userConfig());
  EXPECT_NE(user.find("\"Review\""), std::string::npos) << user;
  EXPECT_FALSE(f_.ctl->SkillEnabled("Review"));
  auto disabled = f_.ctl->DisabledSkills();
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].Name, "Review");

  f_.sink->Clear();
  // The subcommand word is matched regardless of case too.
  f_.ctl->Submit("/skills ENABLE review");
  EXPECT_EQ(f_.sink->Notices(),
            (std::vector<std::string>{"enabled skill review — restart or refresh the session for "
                                      "the prompt and tools to update"}));
  EXPECT_TRUE(f_.ctl->SkillEnabled("Review"));
  f_.sink->Clear();
  // With no host, any /mcp subcommand gives the no-servers notice.
  f_.ctl->Submit("/mcp CONNECT x");
  EXPECT_EQ(f_.sink->Notices(),
            (std::vector<std::string>{"mcp: no servers connected — add one in tarnwick.toml "
                                      "([[plugins]]) or a project .mcp.json"}));
  f_.sink->Clear();
  f_.ctl->Submit("/mcp connect nothere");
  EXPECT_EQ(f_.sink->Notices(),
            (std::vector<std::string>{R"(mcp connect: no configured MCP server named "nothere")"}));
  f_.sink->Clear();
  f_.ctl->Submit("/skill disable nope");
  EXPECT_EQ(f_.sink->Notices(), (std::vector<std::string>{"skill disable: unknown skill: nope"}));

  auto unknown = f_.ctl->SetSkillEnabled("zzz", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown skill: zzz");

  const std::string bad = "disabled = = [\n";
  // The user config does not decode, so the switch is refused and the file keeps its bytes.
  f_.tree.write("xdg/tarnwick/config.toml", bad);
  auto refused = f_.ctl->SetSkillEnabled("lint", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("did not decode; not overwriting it"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(TempTree::read(userConfig()), bad);
}

}  // namespace
}  // namespace tarnwick::control
