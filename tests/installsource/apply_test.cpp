// Applying: real MCP servers connected to a real host and registry, real configuration
// files, and skills copied, linked, registered and removed in real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "config/expand.h"
#include "config/load.h"
#include "config/save.h"
#include "config/setters.h"
#include "install_test_util.h"
#include "installsource/install_source.h"
#include "platform/signals.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "plugin/server_entry.h"
#include "support/build_paths.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::installsource {
namespace {

using testutil::Call;

// Paths from the build. In the modes used here, the fixture server under "serve" offers the tools
// listed after --tools, and under "crash" its connect fails with an error ending "stderr: boom".
const std::string kFixture = TW_MCP_FIXTURE;
const std::string kPackages = TW_MCP_PACKAGES;

std::string readFile(const std::string& p) { return tarnwick::testing::TempTree::read(p); }

// The session side as the composition root wires it: connects go to a real host, and the
// tools of a connected server replace the registry's tools under its prefix.
struct Session {
  // Both are shared_ptrs so that the disconnect closure returned by a connect can keep them alive.
  std::shared_ptr<plugin::Host> host = plugin::testutil::GenerousHost();
  std::shared_ptr<tool::Registry> registry = tool::NewRegistry();
  // connects is incremented before the refusal check, so refused calls are counted too.
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  // It is only set while empty, so a later failed reconnect does not overwrite the error that
  // tests compare against.
  base::Error firstConnectErr;  ///< of the first failed connect
  /// From this connect on (counted from 1), connects are refused as by a closed host.
  int refuseFrom = 0;
  /// The type the host starts instead of the entry's (for entries the config refuses).
  bool ignoreType = false;

  ~Session() { host->Close(); }

  MCPConnector connector() {
    return [this](const config::PluginEntry& e) -> std::expected<MCPConnectResult, base::Error> {
      // n is the call number counted from 1. With refuseFrom 2, call 1 reaches the host and calls
      // 2 and later fail with "host is closed"; 0 refuses nothing.
      if (int n = ++connects; refuseFrom > 0 && n >= refuseFrom) {
        return base::Fail(base::NewError("host is closed"));
      }
      // The host gets the ExpandedPlugin form of the entry rather than the entry as written.
      config::PluginEntry x = config::ExpandedPlugin(e);
      plugin::Spec spec;
      spec.Name = x.Name;
      // An empty type lets a server whose entry names a type such as "carrier-pigeon" still start,
      // so the later configuration check is the step that fails.
      spec.Type = ignoreType ? "" : x.Type;
      spec.Command = x.Command;
      spec.Args = x.Args;
      spec.Env = x.Env;
      spec.URL = x.URL;
      spec.Headers = x.Headers;
      auto tools = host->Add(base::Context::Background(), spec);
      // A failed add leaves the registry as it was.
      if (!tools) {
        if (!firstConnectErr) firstConnectErr = tools.error();
        return base::Fail(tools.error());
      }
      std::string prefix = plugin::ToolPrefix(x.Name);
      // Tools already registered under the prefix are dropped first, so a reconnect with a
      // different tool list keeps no stale names.
      registry->RemovePrefix(prefix);
      for (const auto& t : *tools) registry->Add(t);
      auto h = host;
      auto r = registry;
      // The result carries the tool count and a closure that undoes this connect by removing the
      // server from the host and its tools from the registry.
      return MCPConnectResult{static_cast<int>(tools->size()), [h, r, name = x.Name, prefix] {
                                h->Remove(name);
                                r->RemovePrefix(prefix);
                              }};
    };
  }
  OnDisconnectFunc disconnector() {
    // Each call is counted, even for a name the host does not have. Tools are dropped only when
    // the host had the server, and the return value tells the caller whether it did.
    return [this](const std::string& name) {
      ++disconnects;
      auto [prefix, had] = host->Remove(name);
      if (had) registry->RemovePrefix(prefix);
      return had;
    };
  }
  std::vector<std::string> toolNames() const { return registry->Names(); }
};

// The default tool list "t" gives the server one tool, and the entry uses the lazy tier.
config::PluginEntry fixtureEntry(std::string name, std::string mode, std::string tools = "t") {
  config::PluginEntry e;
  e.Name = std::move(name);
  e.Command = kFixture;
  e.Args = {std::move(mode), "--tools", std::move(tools)};
  e.Tier = "lazy";
  return e;
}

class ApplyTest : public ::testing::Test {
 protected:
  // The XDG folders point into the temporary tree so user configuration and cache are not touched.
  // Proxy variables are unset so the environment's proxies do not reach the servers.
  ApplyTest() {
    (void)platform::InitSignals();
    env_.Set("XDG_CONFIG_HOME", tmp_.path("xdg"));
    env_.Set("XDG_CACHE_HOME", tmp_.path("cache"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
  }
  // The project configuration file sits in the temporary root, which is also the project root
  // given to the tool.
  std::string toml() const { return tmp_.path("tarnwick.toml"); }
  std::shared_ptr<tool::Tool> newTool(ApprovalFunc approval) {
    // This goes through the tool interface, so installs must be planned, matched by planId and
    // passed through the given approval function.
    return NewTool(tmp_.root(), tmp_.path("home"), nullptr, session_.connector(),
                   session_.disconnector(), std::move(approval));
  }
  installSourceTool direct() {
    // This is the concrete tool with no approval function. Tests call mcpEntryAction, skillAction
    // and apply on it directly, bypassing planning and approval.
    return installSourceTool(tmp_.root(), tmp_.path("home"), nullptr, session_.connector(),
                             session_.disconnector(), nullptr);
  }
  // Every request uses project scope with auto kind and mode. replace decides whether an existing
  // name may be overwritten.
  request req(bool replace = false) {
    request r;
    r.Replace = replace;
    r.Scope = "project";
    r.Kind = "auto";
    r.Mode = "auto";
    return r;
  }
  action installAction(const config::PluginEntry& e) {
    installSourceTool t = direct();
    // This builds the install action for an entry as though it came from a manifest named
    // "manifest".
    return t.mcpEntryAction("manifest", req(), e);
  }
  /// Saves entries as the project file and starts them in the session.
  void existing(const std::vector<config::PluginEntry>& entries, bool running) {
    // Each entry is upserted into the loaded file, which is then saved. When running is true, each
    // entry is also connected, and connects is reset afterwards so tests count only the connects
    // apply makes. disconnects is not reset, because this setup never disconnects.
    config::Config cfg = config::LoadForEdit(toml());
    for (const auto& e : entries) ASSERT_TRUE(config::UpsertPlugin(cfg, e));
    ASSERT_TRUE(config::SaveTo(cfg, toml()));
    if (!running) return;
    for (const auto& e : entries) ASSERT_TRUE(session_.connector()(e));
    session_.connects = 0;
  }

  // Members are destroyed in reverse order: the session closes its host first, then the
  // environment is restored, then the temporary tree is removed.
  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  Session session_;
};

// Planning returns a planId and masked env values. Applying without an id or with a wrong one is
// refused before approval is asked. A denial writes and connects nothing, an approval saves and
// connects the server, and a changed manifest gives a new id.
TEST_F(ApplyTest, ReviewedPlanApprovedAndConnected) {
  tmp_.mkdir("data");
  nlohmann::json manifest = {
      {"mcpServers",
       {{"fs",
         {{"command", "node"},
          {"args", {kPackages + "/server-filesystem/dist/index.js", tmp_.path("data")}},
          {"env", {{"DEBUG", "1"}, {"API_KEY", "${API_KEY}"}}}}}}}};
  tmp_.write("src/.mcp.json", manifest.dump());
  std::vector<std::vector<action>> seen;
  std::string denyWith;
  auto t = newTool([&](const base::Context&, const std::vector<action>& actions) -> base::Status {
    seen.push_back(actions);
    if (!denyWith.empty()) return base::Fail(base::NewError(denyWith));
    return {};
  });
  auto planned = Call(*t, {{"source", "src"}});
  ASSERT_TRUE(planned.ok()) << planned.err;
  std::string id = planned.json()["planId"];
  // A literal value such as DEBUG's "1" is shown masked, while a ${API_KEY} reference is shown as
  // written. The saved file keeps the real values.
  nlohmann::json shownEnv = {{"API_KEY", "${API_KEY}"}, {"DEBUG", "***"}};
  EXPECT_EQ(planned.json()["actions"][0]["env"], shownEnv);

  // Refusals before anything is asked.
  EXPECT_EQ(Call(*t, {{"source", "src"}, {"apply", true}}).err,
            "install_source: host denied the install: apply needs the planId of a reviewed plan; "
            "call install_source without apply first");
  std::string wrong = "sha256:00000000000000000000000000000000";
  EXPECT_EQ(Call(*t, {{"source", "src"}, {"apply", true}, {"planId", wrong}}).err,
            "install_source: host denied the install: planId mismatch (got " + wrong +
                ", expected " + id + "); re-plan and re-approve");
  // Neither refusal reached the approval function.
  EXPECT_TRUE(seen.empty());

  // A refusing user.
  denyWith = "the user said no";
  auto denied = Call(*t, {{"source", "src"}, {"apply", true}, {"planId", id}});
  ASSERT_TRUE(denied.ok()) << denied.err;
  auto dj = denied.json();
  EXPECT_EQ(dj["status"], "denied");
  EXPECT_EQ(dj["ok"], false);
  EXPECT_EQ(dj["applied"], false);
  EXPECT_EQ(dj["actions"][0]["status"], "");
  EXPECT_EQ(dj["warnings"].back(), "host approval was denied: the user said no");
  EXPECT_EQ(dj["next"],
            "Ask the user to confirm, or run with a less risky plan (e.g. lower scope, fewer "
            "actions).");
  // A denied apply creates no configuration file.
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(toml()));
  EXPECT_EQ(session_.connects, 0);

  // The approving user sees the masked actions; the server is persisted and connected.
  denyWith.clear();
  seen.clear();
  auto done = Call(*t, {{"source", "src"}, {"apply", true}, {"planId", id}});
  ASSERT_TRUE(done.ok()) << done.err;
  auto j = done.json();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[0][0].Env, (StringMap{{"API_KEY", "${API_KEY}"}, {"DEBUG", "***"}}));
  // The approval callback receives each action with an empty entry name.
  EXPECT_TRUE(seen[0][0].entry.Name.empty());
  EXPECT_EQ(j["status"], "done") << done.out;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["applied"], true);
  EXPECT_EQ(j["next"], "Installed and verified.");
  EXPECT_EQ(j["actions"][0]["status"], "done");
  EXPECT_EQ(j["actions"][0]["env"], shownEnv);
  EXPECT_GT(j["actions"][0]["toolCount"].get<int>(), 0);
  config::Config saved = config::LoadForEdit(toml());
  ASSERT_EQ(saved.Plugins.size(), 1u);
  EXPECT_EQ(saved.Plugins[0].Name, "fs");
  EXPECT_EQ(saved.Plugins[0].Command, "node");
  EXPECT_EQ(saved.Plugins[0].Env, (StringMap{{"API_KEY", "${API_KEY}"}, {"DEBUG", "1"}}));
  bool hasFsTool = false;
  // The connected server's tools are registered under the mcp__fs__ prefix.
  for (const auto& n : session_.toolNames()) hasFsTool |= n.starts_with("mcp__fs__");
  EXPECT_TRUE(hasFsTool);

  // A changed manifest makes the reviewed id stale.
  manifest["mcpServers"]["fs"]["args"].push_back("/tmp");
  tmp_.write("src/.mcp.json", manifest.dump());
  std::string fresh = Call(*t, {{"source", "src"}}).json()["planId"];
  EXPECT_NE(fresh, id);
  EXPECT_EQ(Call(*t, {{"source", "src"}, {"apply", true}, {"planId", id}}).err,
            "install_source: host denied the install: planId mismatch (got " + id + ", expected " +
                fresh + "); re-plan and re-approve");
}

// With no approval function, apply reports "denied" and leaves no file and no connect.
TEST_F(ApplyTest, WithoutAnApprovalFunctionNothingIsApplied) {
  nlohmann::json manifest = {{"mcpServers", {{"x", {{"command", kFixture}, {"args", {"serve"}}}}}}};
  tmp_.write("src/.mcp.json", manifest.dump());
  auto t = newTool(nullptr);
  std::string id = Call(*t, {{"source", "src"}}).json()["planId"];
  auto r = Call(*t, {{"source", "src"}, {"apply", true}, {"planId", id}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.json()["status"], "denied");
  EXPECT_EQ(r.json()["warnings"].back(),
            "host approval was denied: no user is available to approve installs");
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(toml()));
  EXPECT_EQ(session_.connects, 0);
}

// Replacing a running server with a crashing entry disconnects the old server once and tries the
// new one. After the failure it reconnects the old server and restores its tools. The file stays
// byte for byte the same, and the error is exactly the new server's connect error.
TEST_F(ApplyTest, FailedReplacementReconnectsTheRunningServer) {
  existing({fixtureEntry("srv", "serve", "old1")}, true);
  std::string before = readFile(toml());
  installSourceTool t = direct();
  action a = installAction(fixtureEntry("srv", "crash"));
  auto st = t.apply(base::Context::Background(), a, req(true));
  ASSERT_FALSE(st);
  // The result is the connect error itself.
  EXPECT_EQ(st.error().message(), session_.firstConnectErr.message());
  EXPECT_TRUE(st.error().message().ends_with("stderr: boom")) << st.error().message();
  EXPECT_EQ(st.error().message().find("reconnect previous server failed"), std::string::npos);
  EXPECT_EQ(session_.disconnects, 1);
  EXPECT_EQ(session_.connects, 2);  // the new one, then the old one again
  EXPECT_TRUE(session_.host->has("srv"));
  EXPECT_EQ(session_.toolNames(), std::vector<std::string>{"mcp__srv__old1"});
  EXPECT_EQ(readFile(toml()), before);
}

// When the old server is not running, apply still calls the disconnector once, but it has nothing
// to reconnect after the new connect fails.
TEST_F(ApplyTest, ReplacingAnEntryWhoseServerIsNotRunning) {
  existing({fixtureEntry("srv", "serve", "old1")}, false);
  std::string before = readFile(toml());
  installSourceTool t = direct();
  action a = installAction(fixtureEntry("srv", "crash"));
  auto st = t.apply(base::Context::Background(), a, req(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(session_.disconnects, 1);
  EXPECT_EQ(session_.connects, 1);  // nothing to reconnect
  EXPECT_FALSE(session_.host->has("srv"));
  EXPECT_EQ(readFile(toml()), before);
}

// Without replace, an existing name fails with ErrTargetExists before the disconnector or
// connector is called.
TEST_F(ApplyTest, WithoutReplaceAnExistingNameIsRefusedBeforeAnyConnect) {
  existing({fixtureEntry("srv", "serve", "old1")}, true);
  std::string before = readFile(toml());
  installSourceTool t = direct();
  action a = installAction(fixtureEntry("srv", "serve", "new1"));
  auto st = t.apply(base::Context::Background(), a, req(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "install_source: target already exists: MCP server \"srv\" already exists in " +
                toml() + "; retry with replace=true to update it");
  EXPECT_TRUE(base::Is(st.error(), ErrTargetExists()));
  EXPECT_EQ(session_.connects, 0);
  EXPECT_EQ(session_.disconnects, 0);
  EXPECT_EQ(session_.toolNames(), std::vector<std::string>{"mcp__srv__old1"});
  EXPECT_EQ(readFile(toml()), before);
}

// The new server connects because the host ignores its type, then the configuration rejects that
// type. apply removes the new server and reconnects the old one. The action's disconnect closure
// is empty afterwards and the file is unchanged.
TEST_F(ApplyTest, EntryRejectedAfterConnectIsRolledBack) {
  existing({fixtureEntry("srv", "serve", "old1")}, true);
  std::string before = readFile(toml());
  session_.ignoreType = true;  // the host starts it; the configuration refuses its type
  installSourceTool t = direct();
  config::PluginEntry bad = fixtureEntry("srv", "serve", "new1");
  action a = installAction(bad);
  a.entry.Type = "carrier-pigeon";
  auto st = t.apply(base::Context::Background(), a, req(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "plugin \"srv\": unknown type \"carrier-pigeon\" (want stdio|http|sse)");
  EXPECT_EQ(session_.connects, 2);  // the new one, then the old one again
  EXPECT_EQ(session_.toolNames(), std::vector<std::string>{"mcp__srv__old1"});
  EXPECT_FALSE(a.disconnect);
  EXPECT_EQ(readFile(toml()), before);
}

TEST_F(ApplyTest, FailedReconnectsAreAddedToTheError) {
  existing({fixtureEntry("srv", "serve", "old1")}, true);
  std::string before = readFile(toml());
  installSourceTool t = direct();
  session_.refuseFrom = 2;  // the new server's connect is the first
  action crash = installAction(fixtureEntry("srv", "crash"));
  auto st = t.apply(base::Context::Background(), crash, req(true));
  ASSERT_FALSE(st);
  // Call 1 is the crashing connect, whose error leads the message. Call 2 is the refused
  // reconnect, appended after "; reconnect previous server failed: ".
  EXPECT_EQ(st.error().message(), session_.firstConnectErr.message() +
                                      "; reconnect previous server failed: host is closed");
  EXPECT_FALSE(session_.host->has("srv"));
  session_.refuseFrom = 0;
  // With the counter at 0, the manual connect below is call 1, the new server's connect in the
  // second apply is call 2, and the rollback's reconnect is call 3.
  session_.connects = 0;
  ASSERT_TRUE(session_.connector()(fixtureEntry("srv", "serve", "old1")));

  session_.ignoreType = true;
  session_.refuseFrom = 3;  // the reconnect during the rollback
  action bad = installAction(fixtureEntry("srv", "serve", "new1"));
  bad.entry.Type = "carrier-pigeon";
  st = t.apply(base::Context::Background(), bad, req(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "plugin \"srv\": unknown type \"carrier-pigeon\" (want stdio|http|sse); rollback "
            "failed: host is closed");
  // The type error comes first and the refused rollback reconnect is appended, yet the new
  // server's tools are still removed.
  EXPECT_TRUE(session_.toolNames().empty());  // the new server was disconnected again
  EXPECT_EQ(readFile(toml()), before);
}

// Removing a name that the chosen file lacks succeeds but leaves the file alone and does not
// disconnect a server of that name started elsewhere. A name the file has is deleted and its
// server disconnected.
TEST_F(ApplyTest, RemovingANameThatIsNotInTheChosenFile) {
  existing({fixtureEntry("kept", "serve")}, false);
  ASSERT_TRUE(session_.connector()(fixtureEntry("ghost", "serve")));  // running from elsewhere
  std::string before = readFile(toml());
  installSourceTool t = direct();
  action a;
  a.Kind = "mcp";
  a.Action = "remove_mcp_server";
  a.Name = "ghost";
  a.ConfigPath = toml();
  ASSERT_TRUE(t.apply(base::Context::Background(), a, req()));
  EXPECT_TRUE(session_.host->has("ghost"));
  EXPECT_EQ(session_.disconnects, 0);
  EXPECT_EQ(readFile(toml()), before);
  // A name that is there is removed and disconnected.
  a.Name = "kept";
  ASSERT_TRUE(t.apply(base::Context::Background(), a, req()));
  EXPECT_TRUE(config::LoadForEdit(toml()).Plugins.empty());
  EXPECT_EQ(session_.disconnects, 1);
}

// The unbalanced table header keeps the file from decoding, so the save refuses to overwrite it.
// The MCP install fails before any connect.
TEST_F(ApplyTest, UndecodableConfigurationIsNeverWritten) {
  std::string broken = "[[plugins]\nname = = \"x\"\n";
  tmp_.write("tarnwick.toml", broken);
  tmp_.write("lib/solo.md", "---\nname: solo\ndescription: Alone.\n---\nBody.\n");
  installSourceTool t = direct();
  action mcp = installAction(fixtureEntry("srv", "serve"));
  auto st = t.apply(base::Context::Background(), mcp, req());
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("save: " + toml() + " did not decode; not overwriting it: "))
      << st.error().message();
  EXPECT_EQ(session_.connects, 0);
  EXPECT_FALSE(session_.host->has("srv"));
  // A skill install that would record itself there copies nothing either.
  auto c = readSkillFile(tmp_.path("lib/solo.md"), "solo", true);
  ASSERT_TRUE(c);
  action copy = t.skillAction("copy", req(), *c);
  EXPECT_FALSE(t.apply(base::Context::Background(), copy, req()));
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(tmp_.path(".tarnwick/skills/solo")));
  EXPECT_EQ(readFile(toml()), broken);
}

// Each kind has its own set of actions; an unknown kind or an action from another kind is refused
// with its own message.
TEST_F(ApplyTest, UnknownActions) {
  installSourceTool t = direct();
  struct Case {
    std::string kind, act, err;
  } cases[] = {
      {"skill", "explode", "unknown skill action \"explode\""},
      {"mcp", "copy_skill", "unknown mcp action \"copy_skill\""},
      {"plugin", "install_mcp_server", "unknown install action kind \"plugin\""},
  };
  for (const auto& c : cases) {
    action a;
    a.Kind = c.kind;
    a.Action = c.act;
    auto st = t.apply(base::Context::Background(), a, req());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
  // An MCP install action without a server entry fails validation.
  action noEntry;
  noEntry.Kind = "mcp";
  noEntry.Action = "install_mcp_server";
  EXPECT_EQ(t.apply(base::Context::Background(), noEntry, req()).error().message(),
            "install_source: manifest did not validate: MCP action has no server entry");
}

// ---------------------------------------------------------------------------------------
// Skills in real folders.

std::string appliedSkillText(const std::string& name, const std::string& description) {
  // The smallest skill text this tool accepts here: front matter with a name and a description,
  // then a body.
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nDo it.\n";
}

TEST_F(ApplyTest, SkillsCopiedLinkedRegisteredAndRemoved) {
  tmp_.write("lib/solo.md", appliedSkillText("solo", "A single file."));
  tmp_.write("lib/folder/SKILL.md", appliedSkillText("folder", "A folder skill."));
  tmp_.write("lib/folder/helper.txt", "helper");
  tmp_.write("linked/SKILL.md", appliedSkillText("linked", "Linked in."));
  tmp_.write("roots/a/SKILL.md", appliedSkillText("ra", "Root a."));
  tmp_.write("roots/b/SKILL.md", appliedSkillText("rb", "Root b."));
  // This approval always accepts. The install lambda plans first, then applies with the returned
  // planId, and returns empty JSON on failure so later checks fail instead of crashing.
  auto t = newTool([](const base::Context&, const std::vector<action>&) { return base::Status{}; });
  auto install = [&](nlohmann::json args) {
    auto planned = Call(*t, args);
    EXPECT_TRUE(planned.ok()) << planned.err;
    if (!planned.ok()) return nlohmann::json();
    args["apply"] = true;
    args["planId"] = planned.json()["planId"];
    auto done = Call(*t, args);
    EXPECT_TRUE(done.ok()) << done.err;
    return done.ok() ? done.json() : nlohmann::json();
  };
  std::string skills = tmp_.path(".tarnwick/skills");

  // A single-file skill is copied into a folder of its own name as SKILL.md.
  auto solo = install({{"source", "lib/solo.md"}});
  EXPECT_EQ(solo["status"], "done") << solo.dump();
  EXPECT_EQ(solo["actions"][0]["action"], "copy_skill");
  EXPECT_EQ(solo["actions"][0]["discoverable"], true);
  EXPECT_EQ(solo["actions"][0]["indexed"], true);
  EXPECT_EQ(readFile(skills + "/solo/SKILL.md"), appliedSkillText("solo", "A single file."));

  // A folder skill is copied whole, helper files included.
  auto folder = install({{"source", "lib/folder"}});
  EXPECT_EQ(folder["status"], "done") << folder.dump();
  EXPECT_EQ(readFile(skills + "/folder/helper.txt"), "helper");

  // Link mode creates a symlink in the skills folder. canonicalPath names SKILL.md through that
  // link.
  auto linked = install({{"source", "linked"}, {"mode", "link"}});
  EXPECT_EQ(linked["status"], "done") << linked.dump();
  struct stat st {};
  ASSERT_EQ(::lstat((skills + "/linked").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(linked["actions"][0]["canonicalPath"], skills + "/linked/SKILL.md");

  // A folder holding several skill folders is registered as a skill root in Skills.Paths instead
  // of being copied.
  auto roots = install({{"source", "roots"}});
  EXPECT_EQ(roots["status"], "done") << roots.dump();
  EXPECT_EQ(roots["actions"][0]["action"], "register_skill_root");
  EXPECT_EQ(roots["actions"][0]["discoverable"], true);
  EXPECT_EQ(config::LoadForEdit(toml()).Skills.Paths, std::vector<std::string>{tmp_.path("roots")});

  // A second copy of the same name is refused, the first stays.
  auto again = install({{"source", "lib/solo.md"}});
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["actions"][0]["error"],
            "install_source: target already exists: skill \"solo\" "
            "already exists at " +
                skills + "/solo");
  EXPECT_EQ(again["actions"][0]["next"],
            "Choose another name, remove the existing entry, or retry MCP installs with "
            "replace=true.");

  // Uninstalling removes each again.
  for (std::string name : {"solo", "folder", "linked"}) {
    auto r = Call(*t, {{"op", "uninstall"}, {"name", name}});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.json()["status"], "done") << r.out;
    EXPECT_EQ(r.json()["next"], "Removed.");
    EXPECT_FALSE(tarnwick::testing::TempTree::exists(skills + "/" + name)) << name;
  }
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(tmp_.path("linked/SKILL.md")));
  // Uninstalling one skill of a registered root removes the whole root entry and lists every skill
  // it held.
  auto root = Call(*t, {{"op", "uninstall"}, {"name", "rb"}});
  ASSERT_TRUE(root.ok()) << root.err;
  auto rj = root.json();
  EXPECT_EQ(rj["actions"][0]["action"], "remove_skill_root") << root.out;
  EXPECT_EQ(rj["actions"][0]["skills"], nlohmann::json({"ra", "rb"}));
  EXPECT_EQ(rj["actions"][0]["skillCount"], 2);
  EXPECT_TRUE(config::LoadForEdit(toml()).Skills.Paths.empty());
}

// An absolute target inside the home root is accepted. One outside both the project and home is
// refused with high risk, and no link is created.
TEST_F(ApplyTest, LinkSources) {
  tmp_.write("lib/rel/SKILL.md", appliedSkillText("rel", "Relative."));
  tmp_.write("home/mine/SKILL.md", appliedSkillText("mine", "In home."));
  tarnwick::testing::TempTree outside;
  outside.write("far/SKILL.md", appliedSkillText("far", "Far away."));
  installSourceTool t = direct();
  auto link = [&](const std::string& name, const std::string& source) {
    skillCandidate c;
    c.Name = name;
    c.SourcePath = source;
    c.IsDir = true;
    action a = t.skillAction("link", req(), c);
    auto st = t.apply(base::Context::Background(), a, req());
    return std::make_pair(a, st);
  };
  // A relative target resolves beside the link: .tarnwick/skills/rel -> ../../lib/rel.
  auto [rel, relSt] = link("rel", "../../lib/rel");
  EXPECT_TRUE(relSt) << relSt.error().message();
  EXPECT_TRUE(rel.Discoverable);
  auto [mine, mineSt] = link("mine", tmp_.path("home/mine"));
  EXPECT_TRUE(mineSt) << mineSt.error().message();
  auto [far, farSt] = link("far", outside.path("far"));
  ASSERT_FALSE(farSt);
  EXPECT_EQ(farSt.error().message(),
            "install_source: link target escapes skill roots: skill "
            "\"far\" source " +
                outside.path("far") + " is outside " + tmp_.root() + " and " + tmp_.path("home"));
  EXPECT_EQ(far.RiskLevel, "high");
  EXPECT_EQ(far.RiskReasons.back(),
            "link target is an absolute path outside the project or home root");
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(tmp_.path(".tarnwick/skills/far")));
}

// Removing a skill folder that does not exist succeeds and clears the action's Target. A Target
// that is empty from the start then fails validation.
TEST_F(ApplyTest, RemovingPathsThatAreGone) {
  installSourceTool t = direct();
  action a;
  a.Kind = "skill";
  a.Action = "remove_skill";
  a.Target = tmp_.path(".tarnwick/skills/gone");
  ASSERT_TRUE(t.apply(base::Context::Background(), a, req()));
  EXPECT_EQ(a.Target, "");
  a.Target.clear();
  EXPECT_EQ(t.apply(base::Context::Background(), a, req()).error().message(),
            "install_source: manifest did not validate: remove_skill action is missing target");
  // A root that is not registered leaves the file unwritten.
  action root;
  root.Kind = "skill";
  root.Action = "remove_skill_root";
  root.Target = tmp_.path("nowhere");
  root.ConfigPath = toml();
  // Removing a root that was never registered succeeds without creating the configuration file.
  ASSERT_TRUE(t.apply(base::Context::Background(), root, req()));
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(toml()));
}

}  // namespace
}  // namespace tarnwick::installsource
