// Completion items of slash-command arguments, the management listing texts over real
// configuration files, memory documents, hooks and MCP servers, and the /rewind parser.
#include "control/slash_items.h"

#include <gtest/gtest.h>

#include "config/load.h"
#include "control/control_test_util.h"
#include "hook/hook.h"
#include "instruction/instruction.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::control {
namespace {

// Exercises the slash-command helpers. SlashArgItems turns a partly typed line plus a SlashArgData
// snapshot into completion items and the byte offset where the word being completed starts, and
// SlashItemsJSON serializes those items. The *ListText functions render listings from a loaded
// configuration, an instruction set, skills, hooks or a plugin host, and parseRewind maps /rewind
// arguments onto checkpoints. ListingTest points XDG_CONFIG_HOME and HOME into a temporary tree so
// that configuration loads read only files the test writes. McpListingTest starts fixture plugin
// servers so that real startup failures appear in the listing.
std::vector<std::string> labels(const std::vector<SlashItem>& items) {
  std::vector<std::string> out;
  for (const SlashItem& i : items) out.push_back(i.Label);
  return out;
}

// Builds a skill with only the fields the listings and completions read. The description defaults
// to "d" and runAs to "inline".
skill::Skill makeSkill(std::string name, std::string scope, std::string description = "d",
                       std::string runAs = "inline") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = std::move(scope);
  s.Description = std::move(description);
  s.RunAs = std::move(runAs);
  return s;
}

// The MCP lists overlap on purpose: "git" is both connected and configured, "web" is both
// configured and disconnected, and one configured name is empty. The "/mcp show " row expects each
// name once and no empty entry.
SlashArgData sampleData() {
  SlashArgData d;
  d.Skills = {makeSkill("review", "user"), makeSkill("deploy", "project")};
  d.DisabledSkills = {makeSkill("lint", "user")};
  d.ConnectedMCP = {"fs", "git"};
  d.ConfiguredMCP = {"git", "", "web"};
  d.DisconnectedMCP = {"web", "db"};
  d.Models = {"p/small", "p/large"};
  d.CurrentModel = "p/large";
  d.Providers = {"p", "q"};
  d.CurrentProvider = "q";
  return d;
}

// start is the byte offset of the word being completed. "/mcp add x --env A=1 --h" gives 21, the
// length of everything before "--h". A line with no space after the command, as in "/mcp", gives
// no items and offset 0.
TEST(SlashArgItems, LabelsAndStartsTable) {
  struct Case {
    std::string line;
    std::vector<std::string> labels;
    size_t start;
  };
  // These rows show the matching rules. Subcommands match case-sensitively ("/mcp SHOW " gives
  // nothing), while theme and effort values match by prefix in any case ("AUT" gives "auto"). A
  // word that equals its only candidate gives nothing ("/theme auto", "/skills paths"). A finished
  // argument gives nothing ("/mcp show fs "). Aliases also complete: rm for remove, cat for show
  // and "skill" for "skills". Enable offers disabled skills, disable offers enabled ones.
  const Case cases[] = {
      {"/mcp", {}, 0},
      {"/mcp ", {"add", "connect", "show", "tools", "remove", "import"}, 5},
      {"/mcp sh", {"show"}, 5},
      {"/mcp show ", {"fs", "git", "web", "db"}, 10},
      {"/mcp tools g", {"git"}, 11},
      {"/mcp show fs ", {}, 13},
      {"/mcp remove ", {"fs", "git"}, 12},
      {"/mcp rm ", {"fs", "git"}, 8},
      {"/mcp connect ", {"web", "db"}, 13},
      {"/mcp add -", {"--http", "--sse", "--env", "--header"}, 9},
      {"/mcp add x --env A=1 --h", {"--http", "--header"}, 21},
      {"/mcp add h", {}, 9},
      {"/mcp SHOW ", {}, 10},
      {"/theme auto", {}, 7},
      {"/theme AUT", {"auto"}, 7},
      {"/theme au", {"auto", "aurora"}, 7},
      {"/theme g", {"graphite", "glacier"}, 7},
      {"/theme dark ", {}, 12},
      {"/hooks ", {"list", "trust"}, 7},
      {"/model ", {"p/small", "p/large"}, 7},
      {"/provider ", {"p", "q"}, 10},
      {"/skills ", {"show", "enable", "disable", "new", "paths"}, 8},
      {"/skill enable ", {"lint"}, 14},
      {"/skills disable ", {"review", "deploy"}, 16},
      {"/skills cat d", {"deploy"}, 12},
      {"/skills paths", {}, 8},
      {"/language ", {"auto", "en", "zh"}, 10},
      {"/auto-plan o", {"off", "on"}, 11},
      {"/nope ", {}, 6},
      {"/effort ", {}, 8},  // no current model: no provider entry, no levels
  };
  SlashArgData data = sampleData();
  for (const Case& c : cases) {
    // This is the last row, so clearing the model cannot affect the rows before it.
    if (c.line == "/effort ") data.CurrentModel = "";
    auto [items, start] = SlashArgItems(c.line, data);
    EXPECT_EQ(labels(items), c.labels) << c.line;
    EXPECT_EQ(start, c.start) << c.line;
  }
}

// The fields are label, insert text, hint and descend. "add" inserts a trailing space and
// descends, so completion continues into its own arguments, while "import" ends the line.
TEST(SlashArgItems, InsertsHintsAndDescend) {
  SlashArgData data = sampleData();
  auto [mcp, start] = SlashArgItems("/mcp ", data);
  ASSERT_EQ(mcp.size(), 6u);
  EXPECT_EQ(mcp[0], (SlashItem{"add", "add ", "connect a server", true}));
  EXPECT_EQ(mcp[5],
            (SlashItem{"import", "import", "import Codex-enabled servers from cc-switch", false}));
  auto models = SlashArgItems("/model ", data).first;
  EXPECT_EQ(models[0], (SlashItem{"p/small", "p/small", "", false}));
  // Only the entry equal to CurrentModel carries the "current" hint.
  EXPECT_EQ(models[1], (SlashItem{"p/large", "p/large", "current", false}));
  auto providers = SlashArgItems("/provider ", data).first;
  EXPECT_EQ(providers[1].Hint, "current");
  EXPECT_EQ(SlashArgItems("/mcp remove ", data).first[0].Hint, "connected");
  EXPECT_EQ(SlashArgItems("/mcp connect ", data).first[0].Hint, "configured");
  EXPECT_EQ(SlashArgItems("/skills enable ", data).first[0],
            (SlashItem{"lint", "lint", "user", false}));
  auto themes = SlashArgItems("/theme ", data).first;
  // The theme list has eleven entries, and each hint gives the base and the accent.
  ASSERT_EQ(themes.size(), 11u);
  EXPECT_EQ(themes[3], (SlashItem{"graphite", "graphite", "dark · warm clay accent", false}));
  EXPECT_EQ(themes[10], (SlashItem{"glacier", "glacier", "light · cool blue accent", false}));
}

TEST(SlashArgItems, JSONNamesAndEscaping) {
  EXPECT_EQ(SlashItemsJSON({}), "[]");
  EXPECT_EQ(
      SlashItemsJSON({{"add", "add ", "connect a server", true}, {"<a&b>", "x\"y", "", false}}),
      R"([{"label":"add","insert":"add ","hint":"connect a server","descend":true},)"
      R"({"label":"\u003ca\u0026b\u003e","insert":"x\"y","hint":"","descend":false}])");
}

// A user config.toml of the test's own: providers of the project file would be held back
// in an untrusted project.
class ListingTest : public ::testing::Test {
 protected:
  ListingTest() {
    env_.Set("XDG_CONFIG_HOME", tree_.path("xdg"));
    env_.Set("HOME", tree_.path("home"));
    tree_.mkdir("home");
    tree_.mkdir("proj");
  }
  // Writes the user config where LoadForRoot finds it, under the overridden XDG_CONFIG_HOME.
  void writeUserConfig(std::string_view text) { tree_.write("xdg/tarnwick/config.toml", text); }
  LoadedConfig load() { return config::LoadForRoot(tree_.path("proj")); }

  tarnwick::testing::TempTree tree_;
  testsupport::EnvOverride env_;
};

// Three providers with different model settings: alpha has a list, beta has a single model and
// gamma has none. Each reads its key from its own environment variable.
constexpr std::string_view kProviders = R"(
[[providers]]
name = "alpha"
kind = "openai"
base_url = "http://127.0.0.1:1/v1"
api_key_env = "TW_DISPATCH_ALPHA_KEY"
models = ["alpha-chat", "alpha-coder"]

[[providers]]
name = "beta"
kind = "openai"
base_url = "http://127.0.0.1:1/v1"
api_key_env = "TW_DISPATCH_BETA_KEY"
model = "beta-one"

[[providers]]
name = "gamma"
kind = "openai"
base_url = "http://127.0.0.1:1/v1"
api_key_env = "TW_DISPATCH_GAMMA_KEY"
)";

// The beta key is set but empty, so beta is left out of the listings and is "unknown" to the
// switch text. Gamma has a key but no models, so it still appears with "0 models".
TEST_F(ListingTest, ModelAndProviderTextsFollowTheKeyVariables) {
  writeUserConfig(kProviders);
  env_.Set("TW_DISPATCH_ALPHA_KEY", "a");
  env_.Set("TW_DISPATCH_BETA_KEY", "");
  env_.Set("TW_DISPATCH_GAMMA_KEY", "g");
  auto cfg = load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(modelListText(cfg, "alpha/alpha-chat"),
            "models (active: alpha/alpha-chat)\n  alpha/alpha-chat\n  alpha/alpha-coder\n"
            "switch with the model switcher, or type /model <provider/model>");
  // The current text "alpha (alpha-chat)" is enough to mark alpha as active.
  EXPECT_EQ(providerListText(cfg, "alpha (alpha-chat)"),
            "providers (/provider <name> to switch)\n  alpha — 2 models (active)\n"
            "  gamma — 0 models\nswitch with /provider <name>");
  EXPECT_EQ(providerSwitchText(cfg, "alpha"),
            "provider alpha — 2 models:\n  alpha/alpha-chat\n  alpha/alpha-coder\n"
            "switch with /model alpha/<model>");
  EXPECT_EQ(providerSwitchText(cfg, "gamma"), "provider gamma has no configured models");
  EXPECT_EQ(providerSwitchText(cfg, "beta"), R"(unknown provider "beta")");
  // Provider names match case-sensitively, so "Alpha" is not found.
  EXPECT_EQ(providerSwitchText(cfg, "Alpha"), R"(unknown provider "Alpha")");

  // The configuration is not reloaded, yet the texts now follow the new variables. The key
  // variables are read when each text is built, not at load.
  env_.Set("TW_DISPATCH_BETA_KEY", "b");
  env_.Unset("TW_DISPATCH_ALPHA_KEY");
  EXPECT_EQ(providerSwitchText(cfg, "beta"),
            "provider beta — model: beta-one (switch with /model beta/beta-one)");
  EXPECT_EQ(providerSwitchText(cfg, "alpha"), R"(unknown provider "alpha")");
  EXPECT_EQ(modelListText(cfg, "x"),
            "models (active: x)\n  beta/beta-one\n"
            "switch with the model switcher, or type /model <provider/model>");
}

TEST_F(ListingTest, EffortItemsFollowTheCurrentModelsProvider) {
  writeUserConfig(R"(
[[providers]]
name = "claude"
kind = "anthropic"
base_url = "http://127.0.0.1:1"
api_key_env = "TW_DISPATCH_CLAUDE_KEY"
models = ["claude-x"]
)");
  // SlashArgItems gets no configuration here. The effort rows depend on a configuration found from
  // the project directory, which the later rewrite of the user file to invalid TOML takes away.
  control::testutil::InDir in(tree_.path("proj"));
  SlashArgData data;
  data.CurrentModel = "claude/claude-x";
  auto [items, start] = SlashArgItems("/effort ", data);
  EXPECT_EQ(start, 8u);
  EXPECT_EQ(items, (std::vector<SlashItem>{{"auto", "auto", "use the model default", false},
                                           {"low", "low", "lighter reasoning", false},
                                           {"medium", "medium", "balanced reasoning", false},
                                           {"high", "high", "deeper reasoning", false},
                                           {"xhigh", "xhigh", "extra deep reasoning", false},
                                           {"max", "max", "maximum reasoning", false}}));
  // The uppercase "M" matches both "medium" and "max", so effort values match by prefix in any
  // case.
  EXPECT_EQ(labels(SlashArgItems("/effort M", data).first),
            (std::vector<std::string>{"medium", "max"}));
  // A model whose provider is not configured gives no effort items.
  data.CurrentModel = "nobody/none";
  EXPECT_TRUE(SlashArgItems("/effort ", data).first.empty());
  writeUserConfig("not = = toml");
  data.CurrentModel = "claude/claude-x";
  EXPECT_TRUE(SlashArgItems("/effort ", data).first.empty());
}

// When loading fails, each text is a one-line prefix followed by the load error message.
TEST_F(ListingTest, UnloadableConfigurationGivesOneLine) {
  writeUserConfig("this is = = not toml");
  auto cfg = load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(modelListText(cfg, "x"), "model: " + cfg.error().message());
  EXPECT_EQ(providerListText(cfg, "x"), "provider: " + cfg.error().message());
  EXPECT_EQ(providerSwitchText(cfg, "x"), "provider: " + cfg.error().message());
}

TEST_F(ListingTest, MemorySkillAndHookTexts) {
  EXPECT_EQ(memoryListText(nullptr),
            "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md");
  tree_.write("proj/AGENTS.md", "be brief\n");
  tree_.write("xdg/tarnwick/AGENTS.md", "user rules\n");
  // Both the project AGENTS.md and the user AGENTS.md load. The expected text takes scope and path
  // from Docs in their loaded order.
  instruction::Set mem = instruction::Load(tree_.path("proj"), tree_.path("xdg/tarnwick"));
  ASSERT_EQ(mem.Docs.size(), 2u);
  EXPECT_EQ(memoryListText(&mem), "memory files\n  (" + mem.Docs[0].Scope + ") " +
                                      mem.Docs[0].Path + "\n  (" + mem.Docs[1].Scope + ") " +
                                      mem.Docs[1].Path);

  EXPECT_EQ(
      skillListText({}),
      "skills: none defined — invoke a built-in like /init, or author one with install_skill");
  // A skill that runs as "subagent" is marked with 🧬 after its command name.
  EXPECT_EQ(skillListText({makeSkill("review", "user", "checks a diff"),
                           makeSkill("explore", "builtin", "reads around", "subagent")}),
            "skills (2)\n  /review — checks a diff\n  /explore 🧬 — reads around");

  EXPECT_EQ(hookListText({}),
            "hooks: none active — configure in .tarnwick/settings.json (project, after trust) or "
            "~/.tarnwick/settings.json (global)");
  hook::ResolvedHook a;
  a.Event = "PreToolUse";
  a.Scope = "project";
  a.Match = "bash";
  a.Command = "./check.sh";
  hook::ResolvedHook b;
  b.Event = "Stop";
  b.Scope = "global";
  b.Command = "notify-send done";
  // A hook with no Match prints "*" as its matcher.
  EXPECT_EQ(hookListText({a, b}),
            "hooks (2 active)\n  PreToolUse [project] bash — ./check.sh\n"
            "  Stop [global] * — notify-send done");
  // Entries that could not be read follow the list, also when none is active.
  EXPECT_EQ(hookListText({a}, {"w1", "w2"}),
            "hooks (1 active)\n  PreToolUse [project] bash — ./check.sh\n\nw1\nw2");
  // The unreadable entries follow a blank line even when no hook is active.
  EXPECT_EQ(hookListText({}, {"w1"}),
            "hooks: none active — configure in .tarnwick/settings.json (project, after trust) or "
            "~/.tarnwick/settings.json (global)\n\nw1");
}

class McpListingTest : public plugin::testutil::PluginTest {};

TEST_F(McpListingTest, ServerAndFailureBlock) {
  using plugin::testutil::FixtureSpec;
  EXPECT_EQ(
      mcpListText(nullptr),
      "mcp: no servers connected — add one in tarnwick.toml ([[plugins]]) or a project .mcp.json");
  auto empty = plugin::NewHost();
  // A host with no servers prints the same text as no host at all.
  EXPECT_EQ(mcpListText(empty.get()), mcpListText(nullptr));
  // "slow" never answers, so within the 3 s limit it fails with a deadline error, while
  // "everything" starts.
  plugin::StartResult r =
      plugin::Start(base::Context::Background(),
                    {FixtureSpec("everything", "serve"), FixtureSpec("slow", "silent")},
                    // The silent server never answers, so the limit only has to leave the
                    // quick one time to start on a loaded machine.
                    plugin::StartPolicy{std::chrono::seconds(3), 0, false});
  ASSERT_TRUE(r.host);
  EXPECT_EQ(mcpListText(r.host.get()),
            "mcp servers\n  everything\n\nMCP startup failures:\n"
            "  slow (stdio): start plugin \"slow\": context deadline exceeded");
  // Once the last connected server is removed, the "mcp servers" block disappears and only the
  // failure block remains.
  r.host->Remove("everything");
  EXPECT_EQ(
      mcpListText(r.host.get()),
      "MCP startup failures:\n  slow (stdio): start plugin \"slow\": context deadline exceeded");
  r.host->Close();
}

TEST(ParseRewind, Table) {
  // The checkpoints carry Turn 0, 1 and 2. Typed turn n maps to Turn n-1, so "3" selects Turn 2
  // and empty input selects the last one.
  std::vector<checkpoint::Meta> cps(3);
  for (int i = 0; i < 3; ++i) cps[i].Turn = i;
  struct Case {
    std::string args;
    int64_t turn;
    RewindScope scope;
    std::string err;  // empty: success
  };
  // Scope words match in any case, and words after the scope are ignored. A leading "+" is
  // accepted, and zero or negative turns are refused. Non-numbers and overflow report with the
  // strconv.Atoi message wording.
  const Case cases[] = {
      {"", 2, RewindScope::kBoth, ""},
      {"  \t", 2, RewindScope::kBoth, ""},
      {"3", 2, RewindScope::kBoth, ""},
      {"1 code", 0, RewindScope::kCode, ""},
      {"2 CONVERSATION extra words", 1, RewindScope::kConversation, ""},
      {"+2 Both", 1, RewindScope::kBoth, ""},
      {"0", 0, RewindScope::kBoth, "invalid turn: turns count from 1"},
      {"-4 code", 0, RewindScope::kBoth, "invalid turn: turns count from 1"},
      {"x", 0, RewindScope::kBoth, R"(invalid turn: strconv.Atoi: parsing "x": invalid syntax)"},
      {"2x", 0, RewindScope::kBoth, R"(invalid turn: strconv.Atoi: parsing "2x": invalid syntax)"},
      {"99999999999999999999", 0, RewindScope::kBoth,
       R"(invalid turn: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"2 files", 0, RewindScope::kBoth, R"(unknown scope "files")"},
  };
  for (const Case& c : cases) {
    auto got = parseRewind(c.args, cps);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.args << ": " << got.error().message();
      EXPECT_EQ(*got, (RewindTarget{c.turn, c.scope})) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().message(), c.err) << c.args;
    }
  }
  // With no checkpoints, even empty arguments fail.
  auto none = parseRewind("", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no checkpoints available");
}

}  // namespace
}  // namespace tarnwick::control
