// More of Build: when a remembered rule takes effect, slow eager servers moved to the lazy
// tier, hook outcomes reported as warnings, and the close function that stops the MCP
// children and the language servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "boot/build.h"
#include "boot/build_state.h"
#include "boot/mcp.h"
#include "build_fixture.h"
#include "config/load.h"
#include "hook/hook.h"
#include "plugin/cache.h"
#include "plugin/plugin_test_util.h"

namespace tarnwick::boot {
namespace {

using plugin::testutil::FixtureSpec;
using plugin::testutil::LiveChildrenRunning;
using tarnwick::testing::Eventually;
using testutil::BuildTest;
using testutil::ControllerTurnTest;

/// Records three start-ups of name that each took the given milliseconds.
void RecordStartups(const std::string& name, std::initializer_list<int64_t> samplesMs) {
  // Each sample is recorded as its own start-up of name, in the given order. A refused record
  // fails the test, but ASSERT here returns only from this helper, so the caller goes on running.
  for (int64_t ms : samplesMs) {
    ASSERT_TRUE(plugin::RecordStartup(name, std::chrono::milliseconds(ms)));
  }
}

// Keeps the specs' order, so comparing against an expected vector also checks the order inside
// each tier.
std::vector<std::string> SpecNames(const std::vector<plugin::Spec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

// Runs the always-allow turn twice. In the first case the project is never trusted; in the second
// it is trusted during the session, after Build. The saved rule is the same in both cases; only
// the notice differs, with the untrusted one adding how to make the rule take effect.
TEST_F(ControllerTurnTest, RememberedRuleSaysWhenItTakesEffect) {
  const std::string path = project_ + "/tarnwick.toml";
  const std::string saved = "permission saved to " + path + ": Bash(npm run build:*)";
  struct Case {
    bool trustFirst;  // the project is trusted before the answer is given
    std::string notice;
  } cases[] = {
      {false, saved + " — it takes effect once this project is trusted (/hooks trust)"},
      {true, saved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trustFirst ? "trusted during the session" : "untrusted");
    // Deleting the project file makes each case start without a saved rule, so the Allow list
    // holds only what this case wrote.
    std::remove(path.c_str());
    // Opts reads the member sink when it is called, so this fresh sink is the one Build gets, and
    // NoticesWith counts only this case's notices.
    sink = std::make_shared<testsupport::RecordingSink>();
    // beforeTurn runs after Build and after interactive approval is on, but before the message is
    // sent. Trust is therefore gained mid-session, not known to Build.
    AlwaysAllowNpmBuild([&] {
      if (c.trustFirst) ASSERT_TRUE(hook::Trust(project_));
    });
    // Written in both cases: the trust gate holds it back, it does not refuse it.
    EXPECT_EQ(config::LoadForEdit(path).Permissions.Allow,
              (std::vector<std::string>{"Bash(npm run build:*)"}));
    auto notices = NoticesWith("permission saved");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Text, c.notice);
    EXPECT_EQ(notices[0].Level, event::Level::kInfo);
  }
}

// slow2 has three samples at or over 5000 ms, and its last one equals the 5000 ms budget. It is
// still demoted, so a start-up equal to the budget counts as slow. twice has only two samples and
// stays eager however slow they were.
TEST_F(BuildTest, SlowEagerServersAreDemotedToLazy) {
  RecordStartups("slow2", {6000, 7000, 5000});
  RecordStartups("twice", {6000, 7000});
  config::Config cfg;
  for (std::string name : {"slow2", "twice"}) {
    config::PluginEntry e;
    e.Name = name;
    e.Command = plugin::testutil::kFixture;
    e.Args = {"serve"};
    e.Tier = "eager";  // as an entry carries it when not read from a file
    cfg.Plugins.push_back(e);
  }
  // Copies twice's entry, which is at index 1 before the insert, so later has a real command.
  // Putting it at the front gives config order later, slow2, twice, and the lazy tier keeps later
  // ahead of the demoted slow2.
  config::PluginEntry lazy = cfg.Plugins[1];
  lazy.Name = "later";
  lazy.Tier = "later";
  cfg.Plugins.insert(cfg.Plugins.begin(), lazy);

  // configuredSpecs splits the entries into tiers and applies the recorded start-up statistics;
  // demotions holds one message per demoted server.
  TieredSpecs specs = configuredSpecs(cfg);
  EXPECT_EQ(SpecNames(specs.eager), (std::vector<std::string>{"twice"})) << "two samples only";
  EXPECT_EQ(SpecNames(specs.lazy), (std::vector<std::string>{"later", "slow2"}));
  EXPECT_TRUE(specs.background.empty());
  EXPECT_EQ(
      specs.demotions,
      (std::vector<std::string>{
          R"(plugin "slow2" has been slow 3 startups in a row (last 5000ms, budget 5000ms); demoting to lazy this session)"}));

  // Without a cached schema the demoted server is one connect tool that starts it.
  std::shared_ptr<plugin::Host> host = plugin::NewHost();
  auto reg = tool::NewRegistry();
  // specs.lazy[1] is slow2, as the check above established.
  registerToolsets({specs.lazy[1]}, false, host, reg, bg);
  // With no cached schema, the lazy server is registered only as its connect tool, with an empty
  // object schema, and no child is started yet.
  auto connect = reg->Get("mcp__slow2__connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->Schema(), R"({"type":"object"})");
  EXPECT_TRUE(LiveChildrenRunning(plugin::testutil::kFixture).empty()) << "lazy until called";
  // The first call starts the server and answers with an error that tells the model to call again.
  // The real tool mcp__slow2__t appears in the registry later, which Eventually waits for.
  tool::Result r = connect->Execute(bg, "{}");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(
      r.Err.message(),
      R"(MCP server "slow2" is initializing on first use — call again on the next turn for its real tools)");
  EXPECT_TRUE(Eventually([&] { return reg->Get("mcp__slow2__t") != nullptr; }));
  // This test made its own host, so it closes it here. That ends the child the connect call
  // started, before the fixture's teardown checks that no fixture child is left.
  host->Close();
}

// The statistics are the same that demoted slow2 above, but a server passed through ExtraPlugins
// is started during Build. It gets its real tool, no connect tool, and no demotion notice.
TEST_F(BuildTest, ExtraServersStayEagerWhateverTheirStatistics) {
  Config();
  RecordStartups("slow2", {6000, 7000, 5000});
  Options o = Opts();
  o.ExtraPlugins = {FixtureSpec("slow2", "serve")};
  Built b = MustRun(o);
  EXPECT_TRUE(b.registry->Get("mcp__slow2__t")) << "started during Build";
  EXPECT_FALSE(b.registry->Get("mcp__slow2__connect"));
  EXPECT_EQ(b.controller->Host()->ServerNames(), (std::vector<std::string>{"slow2"}));
  for (const auto& n : sink->Notices()) EXPECT_EQ(n.find("demoting"), std::string::npos) << n;
}

// The SessionStart hook comes from the user's settings under home, hence global. It writes "not
// ready" to standard error and exits 1. It runs at the first turn, and its outcome becomes one
// warning notice that carries the command and its standard error.
TEST_F(ControllerTurnTest, HookOutcomesBecomeWarningNotices) {
  tmp_.write("home/.tarnwick/settings.json",
             R"({"hooks":{"SessionStart":[{"command":"echo not ready >&2; exit 1"}]}})");
  env_.Set("TW_KEY", "sk");
  WriteServerConfig(server.BaseURL(), "TW_KEY");
  server.Enqueue(testsupport::ChatTurn().Text("hi").Response());
  Built b = MustRun(Opts());
  ASSERT_TRUE(b.controller);
  b.controller->SendWithRaw("hello", "hello");
  ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); }));
  auto hooks = NoticesWith("hook [");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].Text,
            "hook [global/SessionStart] echo not ready >&2; exit 1 — warn: not ready");
  EXPECT_EQ(hooks[0].Level, event::Level::kWarning);
}

// The first PreToolUse entry gives timeout as a string. Only that entry is rejected, and entries
// are numbered from 1. The second entry stays active, which is why the listing reports one active
// hook.
TEST_F(BuildTest, AHookEntryThatCannotBeReadIsNamedAtStartAndInTheListing) {
  Config();
  tmp_.write("home/.tarnwick/settings.json",
             R"({"hooks":{"PreToolUse":[{"command":"true","timeout":"5000"},)"
             R"({"match":"bash","command":"grep -q rm && exit 2; exit 0"}]}})");
  Built b = MustRun(Opts());
  ASSERT_TRUE(b.controller);
  const std::string warning = "hooks in " + tmp_.path("home/.tarnwick/settings.json") +
                              ": entry 1: PreToolUse: \"timeout\" is a string, not a whole "
                              "number of milliseconds; that entry is not active";
  std::vector<event::Event> warnings;
  for (const auto& e : sink->OfKind(event::Kind::kNotice)) {
    // The warning about the unreadable entry is told apart from other notices by its prefix.
    if (e.Text.starts_with("hooks in ")) warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Text, warning);
  EXPECT_EQ(warnings[0].Level, event::Level::kWarning);

  // /hooks is answered asynchronously, so the loop polls the notices until the listing arrives,
  // keeping the last match. The same warning that was shown at start then ends the listing, after
  // a blank line.
  b.controller->Submit("/hooks");
  std::string listing;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& n : sink->Notices()) {
      if (n.starts_with("hooks (1 active)")) listing = n;
    }
    return !listing.empty();
  }));
  EXPECT_EQ(
      listing,
      "hooks (1 active)\n  PreToolUse [global] bash — grep -q rm && exit 2; exit 0\n\n" + warning);
}

// Two symlinks in the project's commands and skills folders point outside the project. Untrusted,
// neither is followed: /key does not show the secret and no "leak" skill is loaded. Trusted, both
// are followed. The untrusted case must run first, because trust is granted in the loop and never
// revoked.
TEST_F(BuildTest, UntrustedProjectCommandsAndSkillsStayInsideTheProject) {
  Config();
  tmp_.write("home/secret.txt", "the secret");
  tmp_.write("outside/leak/SKILL.md", "---\ndescription: leaked\n---\nleaked body\n");
  tmp_.mkdir("project/.tarnwick/commands");
  tmp_.mkdir("project/.tarnwick/skills");
  ASSERT_EQ(::symlink(tmp_.path("home/secret.txt").c_str(),
                      tmp_.path("project/.tarnwick/commands/key.md").c_str()),
            0);
  ASSERT_EQ(::symlink(tmp_.path("outside/leak").c_str(),
                      tmp_.path("project/.tarnwick/skills/leak").c_str()),
            0);
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    if (trusted) ASSERT_TRUE(hook::Trust(project_));
    Built b = MustRun(Opts());
    ASSERT_TRUE(b.registry);
    auto slash = b.registry->Get("slash_command");
    ASSERT_TRUE(slash);
    tool::Result r = slash->Execute(base::Context::Background(), R"({"command":"/key"})");
    EXPECT_EQ(r.Output.find("the secret") != std::string::npos, trusted) << r.Output;
    bool leaked = false;
    for (const auto& sk : b.controller->Skills()) leaked = leaked || sk.Name == "leak";
    EXPECT_EQ(leaked, trusted);
  }
}

TEST_F(BuildTest, CloseStopsTheMCPServersAndTheLanguageServers) {
  // A language server that never answers: the query waits on it until the manager closes.
  std::string server = tmp_.write("lsp-server.sh", "#!/bin/sh\nwhile read -r line; do :; done\n");
  // The script must be executable for the language server to be launched from it.
  ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
  tmp_.write("project/a.fk", "let x = 1\n");
  Config("\n[lsp]\nenabled = true\n\n[lsp.servers.fake]\ncommand = \"" + server +
         "\"\nextensions = [\".fk\"]\n");
  Options o = Opts();
  o.ExtraPlugins = {FixtureSpec("fx", "serve")};
  Built b = MustRun(o);
  ASSERT_TRUE(b.registry->Get("mcp__fx__t"));
  auto hover = b.registry->Get("lsp_hover");
  ASSERT_TRUE(hover);
  // hover blocks on the silent server, so it runs on another thread. query.get() at the end
  // collects its result after Close.
  auto query = std::async(std::launch::async, [&] {
    return hover->Execute(bg, R"({"file":"a.fk","line":1,"symbol":"x"})");
  });
  // Matches the script's path, which shows the query really launched the language server.
  ASSERT_TRUE(Eventually([&] { return !LiveChildrenRunning(server).empty(); }));
  ASSERT_FALSE(LiveChildrenRunning(plugin::testutil::kFixture).empty());

  // A single Close on the controller has to stop both the MCP fixture child and the language
  // server.
  b.controller->Close();
  // Gone well before the handshake's own 30-second bound would end it.
  EXPECT_TRUE(Eventually([&] { return LiveChildrenRunning(server).empty(); }));
  EXPECT_TRUE(Eventually([] { return LiveChildrenRunning(plugin::testutil::kFixture).empty(); }));
  // The pending query ends with an error once its server is gone.
  EXPECT_TRUE(query.get().Err);
}

// The enabled list names two real built-ins and one unknown name. Both cases register exactly
// read_file and bash. The unknown-name warning reaches standard error only in the case with no
// working directory.
TEST_F(BuildTest, WithoutAWorkingDirectoryEnabledBuiltinsAreLookedUpByName) {
  Config("\n[tools]\nenabled = [\"read_file\", \"nope\", \"bash\"]\n");
  struct Case {
    std::string what;
    bool rootGone;  // no root given and the working directory removed: an empty root
  } cases[] = {{"a root", false}, {"no root", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // err_ is guarded because the Stderr callback may be called from other threads. Clearing it
      // makes each case check only its own output.
      std::lock_guard lock(errMu_);
      err_.clear();
    }
    Options o = Opts();
    std::expected<Built, base::Error> b;
    if (c.rootGone) {
      // The folder is removed while it is the working directory, so Build finds no working
      // directory. InDir returns to a path it saved before the removal.
      std::string gone = tmp_.mkdir("gone");
      o.WorkspaceRoot = "";
      // An empty root makes Build look for one from the working directory, as the WorkspaceRoot
      // test shows. Here there is none, so the root stays empty.
      InDir(gone, [&] {
        ASSERT_EQ(::rmdir(gone.c_str()), 0);
        b = Run(o);
      });
    } else {
      b = Run(o);
    }
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->controller->WorkspaceRoot(), c.rootGone ? "" : project_);
    EXPECT_TRUE(b->registry->Get("read_file"));
    EXPECT_TRUE(b->registry->Get("bash"));
    EXPECT_FALSE(b->registry->Get("write_file")) << "left out by the enabled list";
    EXPECT_FALSE(b->registry->Get("nope"));
    const std::string unknown = "warning: unknown built-in tool \"nope\"\n";
    EXPECT_EQ(Err().find(unknown) != std::string::npos, c.rootGone) << Err();
  }
}

}  // namespace
}  // namespace tarnwick::boot
