// The function values Build hands its tools: install_source's MCP connector and disconnect
// callback, the skill runner with persisted and ephemeral runs, the resolvers and the
// slash-command entries.
#include <gtest/gtest.h>

#include "agent/ask_tool.h"
#include "agent/call_context.h"
#include "agent/permission_gate.h"
#include "boot/build_state.h"
#include "boot_fixture.h"
#include "config/config.h"
#include "platform/signals.h"
#include "plugin/lazy_toolset.h"
#include "plugin/plugin_test_util.h"
#include "support/proc_watch.h"
#include "support/scripted_provider.h"

namespace tarnwick::boot {
namespace {

using plugin::testutil::FixtureSpec;
using tarnwick::testing::Eventually;

// Builds a plugin entry that runs the test fixture binary with the "serve" argument, the same
// command FixtureSpec describes, so the connector reaches the fixture server under the given name.
config::PluginEntry FixtureEntry(std::string name) {
  return config::PluginEntry{
      .Name = std::move(name), .Command = plugin::testutil::kFixture, .Args = {"serve"}};
}

using ConnectorTest = testutil::HostTest;

TEST_F(ConnectorTest, ConnectReplacesLazyEntriesAndDisconnectRemovesTheTools) {
  // LazyToolset yields placeholder tools for a server that has not been started yet; here it gives
  // a single connect entry, which the next assertion checks.
  for (auto& t :
       plugin::LazyToolset(std::nullopt, host, reg, bg, false, FixtureSpec("srv", "serve"))) {
    reg->Add(t);
  }
  ASSERT_EQ(reg->Names(), (std::vector<std::string>{"mcp__srv__connect"}));
  // The connector shares the host, context and registry, so a successful connect both starts the
  // server in the host and rewrites the registry.
  auto connect = mcpConnector(Options{}, host, bg, reg);
  // Connecting replaces the lazy connect placeholder with the server's real tools. The fixture
  // exposes two, echo and t, each named mcp__<server>__<tool>.
  auto r = connect(FixtureEntry("srv"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ToolCount, 2);
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__srv__echo", "mcp__srv__t"}));
  EXPECT_EQ(host->ServerNames(), (std::vector<std::string>{"srv"}));
  // The result carries a Disconnect callback that undoes both effects: the tools leave the
  // registry and the server leaves the host.
  ASSERT_TRUE(r->Disconnect);
  r->Disconnect();
  EXPECT_TRUE(reg->Names().empty());
  EXPECT_TRUE(host->ServerNames().empty());
  r->Disconnect();  // a second time does nothing
}

TEST_F(ConnectorTest, AlreadyConnectedNameFailsAndLeavesTheLazyEntries) {
  // The server is started directly in the host first, so the name is already taken when the
  // connector runs.
  ASSERT_TRUE(host->Add(bg, FixtureSpec("dup", "serve")));
  reg->Add(plugin::LazyToolset(std::nullopt, host, reg, bg, false, FixtureSpec("dup", "serve"))[0]);
  auto r = mcpConnector(Options{}, host, bg, reg)(FixtureEntry("dup"));
  // A failed connect leaves the registry untouched, so the lazy connect entry is still listed
  // afterwards.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server \"dup\" is already connected");
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__dup__connect"}));
}

TEST_F(ConnectorTest, DisconnectCallback) {
  // The disconnector looks a server up by its exact name and returns false when no connected
  // server matches.
  auto disconnect = mcpDisconnector(host, reg);
  // This hand-added tool belongs to another server, so it shows that disconnecting one server
  // leaves other servers' tools in place.
  reg->Add(std::make_shared<plugin::RemoteTool>(nullptr, "mcp__other__x", "x", "", "", false));
  EXPECT_FALSE(disconnect("nope"));
  auto r = mcpConnector(Options{}, host, bg, reg)(FixtureEntry("live"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(disconnect("LIVE")) << "names are exact";
  EXPECT_TRUE(disconnect("live"));
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__other__x"}));
}

// The fixture fills a BuildState with one openai-kind provider "zelk" and model "m", a fresh
// registry, a step limit of 40 and a subagent transcript store in a temporary sessions folder.
// This lets subagentRunner run skills against a scripted provider.
class RunnerTest : public testutil::BootTest {
 protected:
  RunnerTest() {
    st.cfg.Providers = {config::ProviderEntry{.Name = "zelk", .Kind = "openai", .Model = "m"}};
    st.entry = *st.cfg.ResolveModel("zelk/m");
    st.modelRef = "zelk/m";
    st.root = project_;
    st.reg = tool::NewRegistry();
    st.stepLimit = 40;
    st.transcripts = agent::NewSubagentStoreForLogDir(tmp_.mkdir("sessions"));
    st.cleanup.disarm();
  }
  // Replaces the provider with one that plays back the given calls in order and records every
  // request, which tests read back through provider_.
  void Script(std::vector<testsupport::ScriptedCall> calls) {
    provider_ = std::make_shared<testsupport::ScriptedProvider>(std::move(calls));
    st.prov = provider_;
  }
  // Builds a runner from st on every call, so changes to st between runs, such as clearing
  // transcripts, take effect. The task text is always "do it", and the default skill is "s".
  tool::Result RunSkill(const base::Context& ctx, skill::SubagentRunOptions o = {},
                        skill::Skill sk = skill::Skill{.Name = "s", .Body = "be brief"}) {
    return subagentRunner(st)(ctx, sk, "do it", o);
  }
  base::Context bg;
  BuildState st;
  std::shared_ptr<testsupport::ScriptedProvider> provider_;
};

TEST_F(RunnerTest, PersistedRunAnswersWithItsReference) {
  Script({testsupport::TextAnswer("the answer")});
  st.reg->Add(agent::NewAskTool());  // kept
  // A parent session in the context plus a transcript store make the run persisted. Its output
  // then starts with a reference id beginning "sa_" and ends with the final answer after a blank
  // line.
  auto ctx = agent::WithParentSession(bg, "parent-log");
  tool::Result r = RunSkill(ctx);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_TRUE(r.Output.starts_with("Subagent reference: sa_")) << r.Output;
  EXPECT_TRUE(r.Output.ends_with("\n\nFinal answer:\nthe answer")) << r.Output;
  // One scripted answer means exactly one request, and its first message has the system role.
  ASSERT_EQ(provider_->Requests().size(), 1u);
  EXPECT_EQ(provider_->Requests()[0].Messages[0].Role, "system");
}

TEST_F(RunnerTest, EphemeralRunsAndTheirLimits) {
  Script({testsupport::TextAnswer("plain")});
  // Without a parent session the run is ephemeral, and the output is just the answer.
  tool::Result r = RunSkill(bg);
  EXPECT_EQ(r.Output, "plain") << "no parent conversation: no reference line";

  // Continuing from an earlier run fails here because bg has no parent session, even though an id
  // is given with spaces around it.
  r = RunSkill(bg, {.ContinueFrom = " sa_x "});
  EXPECT_EQ(r.Err.message(),
            "continue_from/fork_from require a persisted session; none is active in this run");
  // With both continue_from and fork_from given, the mutual-exclusion error is reported instead of
  // the no-session error, although bg still has no session.
  r = RunSkill(bg, {.ContinueFrom = "sa_x", .ForkFrom = "sa_y"});
  EXPECT_EQ(r.Err.message(), "continue_from and fork_from are mutually exclusive");

  st.transcripts = nullptr;  // a blank session folder: every run is ephemeral
  Script({testsupport::TextAnswer("again")});
  // With no store, even a context that has a parent session gets the bare answer with no reference
  // line.
  r = RunSkill(agent::WithParentSession(bg, "parent-log"));
  EXPECT_EQ(r.Output, "again");
}

TEST_F(RunnerTest, MetaToolsAreFilteredOut) {
  Script({testsupport::TextAnswer("ok")});
  st.reg->Add(agent::NewAskTool());
  // Of these four tools and ask, the subagent is offered only ask; the four named here are
  // filtered out by name.
  for (std::string name : {"task", "run_skill", "install_source", "explore"}) {
    st.reg->Add(std::make_shared<plugin::RemoteTool>(nullptr, name, name, "", "", false));
  }
  ASSERT_EQ(RunSkill(bg).Output, "ok");
  auto requests = provider_->Requests();
  std::vector<std::string> tools;
  // Collects the tool names offered in the first request.
  for (const auto& t : requests[0].Tools) tools.push_back(t.Name);
  EXPECT_EQ(tools, (std::vector<std::string>{"ask"}));
}

TEST_F(RunnerTest, ProfileFailureNamesTheSkill) {
  // An empty script is enough because the profile error comes before any provider call. "nope" is
  // not a configured provider, so the error names the skill and the word "profile".
  Script({});
  tool::Result r = RunSkill(bg, {}, skill::Skill{.Name = "s", .Model = "nope/x"});
  EXPECT_EQ(r.Err.message(), "subagent skill \"s\" profile: unknown model \"nope/x\"");
}

TEST_F(RunnerTest, ProfileResolver) {
  // With neither model nor effort set, the resolver returns null. With only an effort, it returns
  // a profile with an empty model and the effort trimmed, so " high " becomes "high".
  auto profile = profileResolver(st);
  EXPECT_EQ(profile(skill::Skill{.Name = "s"}), nullptr);
  auto p = profile(skill::Skill{.Name = "s", .Effort = " high "});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Model, "");
  EXPECT_EQ(p->Effort, "high");
}

// Skills come before commands. A command body is rendered with $1 as the first argument, $$ as a
// literal $, and $ARGUMENTS as all arguments joined by a space. $3, with no third argument,
// becomes empty, giving "Run a then $ and a b". Skill entries have no arg hint, and they render
// through skill::Render with the arguments joined by spaces; with none, no "Arguments:" section
// appears.
TEST(SlashEntries, SkillsFirstThenCommandsRendered) {
  skill::Skill sk{
      .Name = "sk", .Description = "d", .Body = "body", .Scope = "project", .Path = "/p/SKILL.md"};
  command::Command cmd{.Name = "c",
                       .Description = "cd",
                       .ArgHint = "<x>",
                       .Body = "Run $1 then $$ and $ARGUMENTS$3"};
  auto entries = slashEntries({sk}, {cmd});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "sk");
  EXPECT_EQ(entries[0].ArgHint, "");
  EXPECT_EQ(entries[1].Name, "c");
  EXPECT_EQ(entries[1].ArgHint, "<x>");
  EXPECT_EQ(entries[1].Render({"a", "b"}), "Run a then $ and a b");
  std::string skillText = entries[0].Render({});
  EXPECT_EQ(skillText, skill::Render(sk, ""));
  EXPECT_EQ(skillText.find("Arguments:"), std::string::npos);
  EXPECT_EQ(entries[0].Render({"x", "y"}), skill::Render(sk, "x y"));
}

}  // namespace
}  // namespace tarnwick::boot
