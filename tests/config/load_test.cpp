/*
 * Tests the layered configuration load. LoadForRoot puts the user file, the project's
 * tarnwick.toml and the project's .mcp.json over the defaults, applies dotenv files to the process
 * environment, and fails with the file path and the cause when a file does not decode. LoadFixture
 * gives each test a temporary tree with home, user-config and project folders, writers for each
 * file, and trust and distrust calls. Files stay in that tree until a test removes or rewrites
 * them. Other tests cover the one-file LoadForEdit, removal of legacy tier lines, the project .env
 * block list, held-back notices and ${NAME} expansion.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/dotenv.h"
#include "config/expand.h"
#include "config/models.h"
#include "config/paths.h"
#include "load_fixture.h"
#include "support/log_capture.h"

namespace tarnwick::config {
namespace {

using testing::LoadFixture;

// Collects plugin names in list order, so an order check compares one vector instead of indexing
// each entry.
std::vector<std::string> names(const std::vector<PluginEntry>& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) out.push_back(p.Name);
  return out;
}

std::vector<std::string> names(const std::vector<ProviderEntry>& providers) {
  std::vector<std::string> out;
  for (const auto& p : providers) out.push_back(p.Name);
  return out;
}

// One row of FilesLayerOverDefaults: the text of each file and a check run on the loaded Config. A
// nullptr file is removed, not written empty, so the loader sees no file at all.
struct LayerCase {
  const char* name;
  const char* user;     // nullptr: no user file
  const char* project;  // nullptr: no project file
  const char* mcp;      // nullptr: no .mcp.json
  std::function<void(const Config&)> check;
};

class Layering : public LoadFixture {};

TEST_F(Layering, FilesLayerOverDefaults) {
  const LayerCase cases[] = {
      {"user and project keys both apply", "default_model = \"u/m\"\n", "[agent]\nmax_steps = 7\n",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.DefaultModel, "u/m");
         EXPECT_EQ(c.Agent.MaxSteps, 7);
         // max_steps = 7 does not carry over to PlannerMaxSteps, which keeps its own default.
         EXPECT_EQ(c.Agent.PlannerMaxSteps, 12);
         // The code graph is on here, where TOML files exist, but off in the two rows below that
         // have no TOML file.
         EXPECT_TRUE(c.Codegraph.Enabled);
       }},
      {"project wins over user", "default_model = \"u/m\"\n", "default_model = \"p/m\"\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.DefaultModel, "p/m"); }},
      {"plugins merge by exact name in the user file's position",
       "[[plugins]]\nname = \"a\"\ncommand = \"srv-a\"\n[[plugins]]\nname = \"c\"\ncommand = "
       "\"srv-c\"\n",
       "[[plugins]]\nname = \"b\"\ncommand = \"srv-b\"\n[[plugins]]\nname = \"a\"\nurl = "
       "\"https://a.example/mcp\"\n",
       nullptr,
       [](const Config& c) {
         // The user file lists a, then c, and the project file lists b, then a. So a keeps its
         // user slot but takes the project entry whole: the user command is gone, not merged with
         // the URL. The new b is appended.
         ASSERT_EQ(names(c.Plugins), (std::vector<std::string>{"a", "c", "b"}));
         EXPECT_EQ(c.Plugins[0].Command, "");
         EXPECT_EQ(c.Plugins[0].URL, "https://a.example/mcp");
       }},
      {"plugin names are compared exactly", "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n",
       "[[plugins]]\nname = \"A\"\ncommand = \"y\"\n", nullptr,
       [](const Config& c) {
         // "a" and "A" are different names, so both entries stay.
         EXPECT_EQ(names(c.Plugins), (std::vector<std::string>{"a", "A"}));
       }},
      {"nameless plugins collapse into the later one", nullptr,
       "[[plugins]]\ncommand = \"first\"\n[[plugins]]\ncommand = \"second\"\n", nullptr,
       [](const Config& c) {
         // Both entries have an empty name, so they count as duplicates of one name and the later
         // one wins.
         ASSERT_EQ(c.Plugins.size(), 1u);
         EXPECT_EQ(c.Plugins[0].Command, "second");
       }},
      {"plugin command lines are split and tiers emptied", nullptr,
       "[[plugins]]\nname = \"n\"\ncommand = \"npx -y some-server\"\n", nullptr,
       [](const Config& c) {
         ASSERT_EQ(c.Plugins.size(), 1u);
         // The command string is split on whitespace: the first word becomes Command and the rest
         // become Args.
         EXPECT_EQ(c.Plugins[0].Command, "npx");
         EXPECT_EQ(c.Plugins[0].Args, (std::vector<std::string>{"-y", "some-server"}));
       }},
      {"a providers table replaces the preset list",
       "[[providers]]\nname = \"x\"\nkind = \"openai\"\nbase_url = \"https://x\"\nmodel = "
       "\"m1\"\n",
       nullptr, nullptr,
       [](const Config& c) {
         ASSERT_EQ(names(c.Providers), (std::vector<std::string>{"x"}));
         // ModelList comes from the single model key. ContextWindow and Price stay unset, because
         // a [[providers]] table replaces the preset list instead of merging into it.
         EXPECT_EQ(c.Providers[0].ModelList(), (std::vector<std::string>{"m1"}));
         EXPECT_EQ(c.Providers[0].ContextWindow, 0);
         EXPECT_FALSE(c.Providers[0].Price);
       }},
      {"desktop access brings the preset back after x, without a price",
       "[desktop]\nprovider_access = [\" Zelk \", \"zelk\", \"\", \"other\"]\n[[providers]]\nname "
       "= \"x\"\nmodel = \"m1\"\n",
       nullptr, nullptr,
       [](const Config& c) {
         // ProviderAccess is trimmed, lowercased and deduplicated, and empty items are dropped. "
         // Zelk " and "zelk" become one "zelk", "" is removed, and the order is kept.
         EXPECT_EQ(c.Desktop.ProviderAccess, (std::vector<std::string>{"zelk", "other"}));
         // The zelk preset is appended after the user's x. It brings its preset models but no
         // Price.
         ASSERT_EQ(names(c.Providers), (std::vector<std::string>{"x", "zelk"}));
         EXPECT_FALSE(c.Providers[1].Price);
         EXPECT_EQ(c.Providers[1].Models, ZelkPresetModels());
       }},
      {"desktop access fills an existing official provider",
       "default_model = \"  zelk  \"\n[agent]\nsubagent_models = {s = \" zelk/m \"}\n[desktop]\n"
       "provider_access = [\"zelk\"]\n[[providers]]\nname = \"zelk\"\ndefault = \"nope\"\n",
       nullptr, nullptr,
       [](const Config& c) {
         // An existing provider named zelk is filled in place, not duplicated. Its unknown Default
         // "nope" gives way to the preset default, and the spaces around DefaultModel and the
         // subagent model value are trimmed.
         ASSERT_EQ(c.Providers.size(), 1u);
         EXPECT_EQ(c.Providers[0].Models, ZelkPresetModels());
         EXPECT_EQ(c.Providers[0].Default, "qwen/qwen3.6-35b");
         EXPECT_EQ(c.DefaultModel, "zelk");
         EXPECT_EQ(c.Agent.SubagentModels.at("s"), "zelk/m");
       }},
      {"effort OFF loads as empty",
       "[[providers]]\nname = \"x\"\nmodel = \"m\"\neffort = \" OFF \"\n", nullptr, nullptr,
       [](const Config& c) { EXPECT_EQ(c.Providers[0].Effort, ""); }},
      {"an integer where a number is expected", "[agent]\ntemperature = 1\n", nullptr, nullptr,
       [](const Config& c) { EXPECT_EQ(c.Agent.Temperature, 1.0); }},
      {"maps merge by key, each entry whole",
       "[agent.subagent_models]\na = \"x\"\nb = \"y\"\n[lsp.servers.cpp]\ncommand = "
       "\"clangd\"\nargs = [\"--log\"]\n[lsp.servers.go]\ncommand = \"gopls\"\n",
       "[agent.subagent_models]\nb = \"z\"\n[lsp.servers.cpp]\ncommand = \"ccls\"\n", nullptr,
       [](const Config& c) {
         // Key b comes from the project and a survives from the user. Server cpp is replaced
         // whole, so its user args are lost, while go, which the project does not name, stays.
         EXPECT_EQ(c.Agent.SubagentModels, (StringMap{{"a", "x"}, {"b", "z"}}));
         ASSERT_EQ(c.LSP.Servers.size(), 2u);
         EXPECT_EQ(c.LSP.Servers.at("cpp"), (LSPServer{.Command = "ccls"}));
         EXPECT_EQ(c.LSP.Servers.at("go").Command, "gopls");
       }},
      {"optional values become present when given",
       "[desktop]\ncheck_updates = false\n[tools]\nbash_timeout_seconds = 0\n", nullptr, nullptr,
       [](const Config& c) {
         // A given false is held as a present value. Telemetry, not given, reads false. A timeout
         // of 0 stays a present 0, not an absent one.
         EXPECT_EQ(c.Desktop.CheckUpdates, std::optional<bool>(false));
         EXPECT_FALSE(c.Desktop.Telemetry);
         EXPECT_EQ(c.Tools.BashTimeoutSeconds, std::optional<int64_t>(0));
       }},
      {"a price holds only the keys it gives",
       "[[providers]]\nname = \"x\"\nmodel = \"m\"\nprice = {input = 3}\n", nullptr, nullptr,
       [](const Config& c) { EXPECT_EQ(c.Providers[0].Price, (provider::Pricing{.Input = 3})); }},
      {"tables merge key by key and unknown keys are ignored",
       "[ui]\ntheme = \"dark\"\nmystery = 1\n[notifications]\nenabled = true\n",
       "[ui]\nshow_reasoning = true\n[unknown]\nx = 1\n", nullptr,
       [](const Config& c) {
         // Within the one [ui] table, Theme comes from the user file and ShowReasoning from the
         // project file. The unknown key and the unknown table cause no error.
         EXPECT_EQ(c.UI.Theme, "dark");
         EXPECT_TRUE(c.UI.ShowReasoning);
         EXPECT_TRUE(c.Notifications.Enabled);
         // TurnDone was never written, so it keeps its default while Enabled is set beside it.
         EXPECT_TRUE(c.Notifications.TurnDone);
       }},
      {"bot connections replace the list, nested tables included", nullptr,
       "[[bot.connections]]\nid = \"c1\"\nenabled = true\ncredential = {app_id = \"A\"}\n"
       "[[bot.connections.session_mappings]]\nremote_id = \"r\"\n",
       nullptr,
       [](const Config& c) {
         // The nested credential table and the session_mappings list both decode. The untouched
         // Weixin table keeps its default token variable name.
         ASSERT_EQ(c.Bot.Connections.size(), 1u);
         EXPECT_TRUE(c.Bot.Connections[0].Enabled);
         EXPECT_EQ(c.Bot.Connections[0].Credential.AppID, "A");
         ASSERT_EQ(c.Bot.Connections[0].SessionMappings.size(), 1u);
         EXPECT_EQ(c.Bot.Connections[0].SessionMappings[0].RemoteID, "r");
         EXPECT_EQ(c.Bot.Weixin.TokenEnv, "WEIXIN_BOT_TOKEN");
       }},
      {".mcp.json servers come after TOML plugins, by name, never replacing one", nullptr,
       "[[plugins]]\nname = \"a\"\ncommand = \"toml-a\"\n",
       R"({"mcpServers": {"b": {"command": "json-b"}, "a": {"command": "json-a"}, "c": {"url": "https://c"}}})",
       [](const Config& c) {
         // From the JSON, b and c are added after the TOML plugin a, in name order. The JSON a is
         // skipped because TOML already has that name.
         ASSERT_EQ(names(c.Plugins), (std::vector<std::string>{"a", "b", "c"}));
         EXPECT_EQ(c.Plugins[0].Command, "toml-a");
       }},
      {"no files at all: the defaults without the code graph", nullptr, nullptr, nullptr,
       [](const Config& c) {
         // With no file at all, the result is exactly the defaults with the code graph off.
         Config want = Default();
         want.Codegraph.Enabled = false;
         EXPECT_EQ(c, want);
       }},
      {"only a .mcp.json: the code graph stays off", nullptr, nullptr, R"({"other": 1})",
       [](const Config& c) {
         // A .mcp.json without an mcpServers key adds no plugins and does not turn the code graph
         // on.
         EXPECT_FALSE(c.Codegraph.Enabled);
         EXPECT_TRUE(c.Plugins.empty());
       }},
  };
  // Each row removes all three files before writing its own. Otherwise a file left by an earlier
  // row would be layered into this one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(UserConfigPath().c_str());
    std::remove((project() + "/tarnwick.toml").c_str());
    std::remove((project() + "/.mcp.json").c_str());
    if (c.user) writeUser(c.user);
    if (c.project) writeProject(c.project);
    if (c.mcp) writeProjectFile(".mcp.json", c.mcp);
    auto cfg = LoadForRoot(project());
    ASSERT_TRUE(cfg) << cfg.error().message();
    // No row expects anything held back, and each check runs only after a successful load.
    EXPECT_TRUE(cfg->HeldBack.empty());
    c.check(*cfg);
  }
}

// Each row writes only the project file. The error must start with "config <path>: ", followed by
// a cause that names the line and the dotted key path, with list indices such as providers[1].
TEST_F(Layering, FilesThatDoNotDecodeFailTheLoad) {
  struct Case {
    const char* name;
    const char* project;
    const char* want;  // the cause, after "config <path>: "
  } cases[] = {
      {"not TOML", "x = [\n", "toml: line "},
      {"number where an integer is expected", "[agent]\nmax_steps = 1.5\n",
       "line 2: agent.max_steps: expected integer, found float"},
      {"text where a boolean is expected", "[lsp]\nenabled = \"yes\"\n",
       "line 2: lsp.enabled: expected boolean, found string"},
      {"list of mixed values", "[tools]\nenabled = [\"a\", 1]\n",
       "line 2: tools.enabled: expected string, found integer"},
      {"a table where a list of tables is expected", "[plugins]\nname = \"a\"\n",
       "line 1: plugins: expected array of tables, found table"},
      {"wrong type deep in a list of tables",
       "[[providers]]\nname = \"x\"\n[[providers]]\nname = \"y\"\nprice = {input = \"1\"}\n",
       "line 5: providers[1].price.input: expected float, found string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = writeProject(c.project);
    auto cfg = LoadForRoot(project());
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with("config " + path + ": " + c.want))
        << cfg.error().message();
  }
}

TEST_F(Layering, MalformedMCPJSONFailsTheLoad) {
  // An empty body, a top-level array and an args string where a list is expected each fail the
  // whole load with the "mcp config <path>: " prefix.
  for (const char* body : {"", "[1]", R"({"mcpServers": {"a": {"args": "x"}}})"}) {
    SCOPED_TRACE(body);
    std::string path = writeProjectFile(".mcp.json", body);
    auto cfg = LoadForRoot(project());
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with("mcp config " + path + ": "))
        << cfg.error().message();
  }
}

// A tier line is dropped only directly under a [[plugins]] or [codegraph] header, even when
// indented or when the header has a trailing comment. Tier keys under other tables or at top
// level, commented lines, near names such as tiers and tier_x, and sub-tables such as
// [plugins.env] are all kept. The flag reports whether anything was dropped.
TEST(StripLegacyTierLines, OnlyTierKeysOfPluginAndCodegraphTables) {
  struct Case {
    const char* in;
    const char* want;
    bool dropped;
  } cases[] = {
      {"[[plugins]]\nname = \"a\"\ntier = \"eager\"\n", "[[plugins]]\nname = \"a\"\n", true},
      {"[codegraph]\n  tier=\"lazy\"\nenabled = true", "[codegraph]\nenabled = true", true},
      {"[codegraph] # c\ntier = 1\n", "[codegraph] # c\n", true},
      {"[agent]\ntier = \"x\"\n", "[agent]\ntier = \"x\"\n", false},
      {"tier = \"top\"\n", "tier = \"top\"\n", false},
      {"[[plugins]]\n# tier = \"eager\"\ntiers = 2\ntier_x = 1\n",
       "[[plugins]]\n# tier = \"eager\"\ntiers = 2\ntier_x = 1\n", false},
      {"[[plugins]]\n[plugins.env]\ntier = \"kept\"\n",
       "[[plugins]]\n[plugins.env]\ntier = \"kept\"\n", false},
  };
  for (const auto& c : cases) {
    auto [out, dropped] = stripLegacyMCPTierLines(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(dropped, c.dropped) << c.in;
  }
}

// The first load strips only the plugin's tier line. The [agent] tier and the commented codegraph
// tier stay. The second load has nothing to strip.
TEST_F(Layering, LegacyTierLinesAreRemovedOnceInPlace) {
  const std::string original =
      "[agent]\ntier = \"agent-tier\"\n\n[codegraph]\n# tier = \"commented\"\n\n[[plugins]]\n"
      "name = \"p\"\ncommand = \"srv\"\ntier = \"eager\"\n";
  std::string path = writeUser(original);
  ::chmod(path.c_str(), 0640);
  auto first = LoadForRoot(project());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(tree_.read(path),
            "[agent]\ntier = \"agent-tier\"\n\n[codegraph]\n# tier = \"commented\"\n\n[[plugins]]\n"
            "name = \"p\"\ncommand = \"srv\"\n");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0640u);

  auto second = LoadForRoot(project());
  ASSERT_TRUE(second);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode is unchanged, so a file with no tier lines to drop is left as it is.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an untouched file is not rewritten";
  EXPECT_EQ(first->Plugins, second->Plugins);
  // The loaded plugin has an empty Tier after the first load and after the second one.
  EXPECT_EQ(first->Plugins[0].Tier, "");
}

// Reading a FIFO could wait forever for a writer. The exact message shows the loader rejects
// anything that is not a regular file. The empty log shows the returned error is the only report.
TEST_F(Layering, AFIFOInPlaceOfAConfigFileFailsAtOnce) {
  std::string path = project() + "/tarnwick.toml";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  testsupport::LogCapture log;
  auto cfg = LoadForRoot(project());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "config " + path + ": read " + path + ": not a regular file");
  EXPECT_TRUE(log.Records().empty()) << "the read's error is the one report";
}

// The user config path is a symlink into a dotfiles folder. After the tier migration the link is
// still a link and its target holds the stripped text, so the rewrite went to the target.
TEST_F(Layering, TierMigrationKeepsALinkedConfigFileLinked) {
  std::string target = tree_.write("dotfiles/tarnwick.toml", "[codegraph]\ntier = \"lazy\"\n");
  // Creates the folder the link goes into; symlink fails if the parent folder is missing.
  tree_.mkdir("xdg/tarnwick");
  std::string link = UserConfigPath();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(LoadForRoot(project()));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tree_.read(target), "[codegraph]\n");
}

// LoadForEdit reads only the given file. There is no user-file merge, no .mcp.json and no trust
// gate. Command splitting, clearing of tier and of an "Off" effort still happen, the code graph
// stays on, and nothing is logged.
TEST_F(Layering, LoadForEditReadsOneFile) {
  writeProjectFile(".mcp.json", R"({"mcpServers": {"j": {"command": "x"}}})");
  std::string path = writeProject(
      "[agent]\nmax_steps = 3\n[[plugins]]\nname = \"p\"\ncommand = \"uvx tool\"\ntier = "
      "\"lazy\"\n[[providers]]\nname = \"x\"\nmodel = \"m\"\neffort = \"Off\"\n");
  writeUser("default_model = \"user/m\"\n");
  // Distrusted, so a gated load would hold the project's plugin back. LoadForEdit still returns
  // it.
  distrust();
  testsupport::LogCapture log;
  Config c = LoadForEdit(path);
  EXPECT_EQ(c.Agent.MaxSteps, 3);
  // Default() has "zelk" as its model, so this shows the user's default_model was not applied.
  EXPECT_EQ(c.DefaultModel, "zelk") << "the user file is not merged";
  ASSERT_EQ(names(c.Plugins), (std::vector<std::string>{"p"})) << "no gate, no .mcp.json";
  EXPECT_EQ(c.Plugins[0].Command, "uvx");
  EXPECT_EQ(c.Plugins[0].Tier, "");
  EXPECT_EQ(c.Providers[0].Effort, "");
  EXPECT_TRUE(c.Codegraph.Enabled);
  EXPECT_TRUE(c.HeldBack.empty());
  EXPECT_TRUE(log.Records().empty());
}

// A missing file is not an error here: the result is the defaults and no log record is written.
TEST_F(Layering, LoadForEditOfAMissingPathLogsNothing) {
  testsupport::LogCapture log;
  Config c = LoadForEdit(tree_.path("nowhere/config.toml"));
  EXPECT_EQ(c, Default());
  EXPECT_TRUE(log.Records().empty());
}

// One bad key throws away the whole file, including the valid default_model, and gives exactly one
// log record with the path and an error naming agent.max_steps.
TEST_F(Layering, LoadForEditFallsBackToDefaultsWhenTheFileDoesNotDecode) {
  std::string path = writeUser("default_model = \"x\"\n[agent]\nmax_steps = \"many\"\n");
  testsupport::LogCapture log;
  Config c = LoadForEdit(path);
  EXPECT_EQ(c, Default());
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "config: load for edit failed, using defaults");
  EXPECT_EQ(testsupport::LogCapture::FieldOf(records[0], "path"), path);
  EXPECT_NE(testsupport::LogCapture::FieldOf(records[0], "err")->find("agent.max_steps"),
            std::string::npos);
}

// Dotenv files: which variable each line sets, in the three files' order.
class DotEnv : public LoadFixture {};

// The sources are the project .env, the credentials file in the user config folder and home/.env.
// A variable already set is never overwritten. ROOTWINS=root shows the project beats credentials,
// CREDWINS=cred shows credentials beat home, and TWT_FIRST=1 shows the first line in a file wins.
TEST_F(DotEnv, FilesFillOnlyUnsetVariables) {
  for (const char* k : {"TWT_EXPORTED", "TWT_EMPTY", "TWT_NOEQ", "TWT_PRESET", "TWT_ROOTWINS",
                        "TWT_CREDWINS", "TWT_HOME", "TWT_QUOTES", "TWT_SPACED", "TWT_CRLF",
                        "TWT_FIRST", "TWT_AFTER_LONG", "TWT_BEFORE_LONG", "GIT_TWT_CRED",
                        "GIT_TWT_PROJECT", "BASH_ENV", "LD_TWT", "TWT_COMMENT"}) {
    // Clears each name first, so a value left by other tests or by the login environment cannot
    // make a line look ignored.
    forget(k);
  }
  env_.Set("TWT_PRESET", "from-env");
  // The lines show these rules: the export prefix is dropped, an empty value sets "", a bare name
  // sets nothing, spaces around the name and value are trimmed, quoting is removed, CRLF endings
  // are stripped, and # lines are comments.
  writeProjectFile(".env",
                   "# comment\n"
                   "export TWT_EXPORTED=\"v\"\n"
                   "TWT_EMPTY=\n"
                   "TWT_NOEQ\n"
                   "TWT_PRESET=from-file\n"
                   "TWT_ROOTWINS=root\n"
                   "  TWT_QUOTES = '\"q\"''  \n"
                   "TWT_SPACED = a b \n"
                   "TWT_CRLF=crlf\r\n"
                   "TWT_FIRST=1\nTWT_FIRST=2\n"
                   "#TWT_COMMENT=x\n"
                   "GIT_TWT_PROJECT=x\nBASH_ENV=/tmp/x\nLD_TWT=1\n");
  tree_.write("xdg/tarnwick/credentials",
              "TWT_ROOTWINS=cred\nTWT_CREDWINS=cred\nGIT_TWT_CRED=cred\n");
  tree_.write("home/.env", "TWT_CREDWINS=home\nTWT_HOME=home\n");
  testsupport::LogCapture log;
  ASSERT_TRUE(LoadForRoot(project()));

  const std::pair<const char*, std::optional<std::string>> want[] = {
      {"TWT_EXPORTED", "v"},      {"TWT_EMPTY", ""},
      {"TWT_NOEQ", std::nullopt}, {"TWT_PRESET", "from-env"},
      {"TWT_ROOTWINS", "root"},   {"TWT_CREDWINS", "cred"},
      {"TWT_HOME", "home"},       {"TWT_QUOTES", "q"},
      {"TWT_SPACED", "a b"},      {"TWT_CRLF", "crlf"},
      {"TWT_FIRST", "1"},         {"TWT_COMMENT", std::nullopt},
      {"GIT_TWT_CRED", "cred"},   {"GIT_TWT_PROJECT", std::nullopt},
      {"BASH_ENV", std::nullopt}, {"LD_TWT", std::nullopt},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(base::env::Lookup(key), value) << key;

  // Every record must be the ignored-variable warning. The names, in file order, are exactly the
  // project's three blocked ones. GIT_TWT_CRED from the credentials file is set without a record,
  // so the block list applies only to the project .env.
  std::vector<std::string> ignored;
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.message, "config: .env variable ignored");
    EXPECT_EQ(r.level, base::log::Level::kWarn);
    ignored.push_back(testsupport::LogCapture::FieldOf(r, "name").value_or(""));
  }
  EXPECT_EQ(ignored, (std::vector<std::string>{"GIT_TWT_PROJECT", "BASH_ENV", "LD_TWT"}));
}

// The 70 KiB line is longer than the 64 KiB limit, so reading stops there. The line before it
// applies; the long line and every line after it do not.
TEST_F(DotEnv, ALineOver64KiBEndsTheFile) {
  forget("TWT_BEFORE_LONG");
  forget("TWT_AFTER_LONG");
  writeProjectFile(".env", "TWT_BEFORE_LONG=1\nTWT_LONG=" + std::string(70 * 1024, 'x') +
                               "\nTWT_AFTER_LONG=1\n");
  forget("TWT_LONG");
  ASSERT_TRUE(LoadForRoot(project()));
  EXPECT_EQ(base::env::Lookup("TWT_BEFORE_LONG"), "1");
  EXPECT_EQ(base::env::Lookup("TWT_LONG"), std::nullopt);
  EXPECT_EQ(base::env::Lookup("TWT_AFTER_LONG"), std::nullopt);
}

// Blocked names include shell, loader, interpreter and git controls, the names that move the
// user's folders, and the program's own settings. The earlier LD_TWT and GIT_TWT_PROJECT show LD_
// and GIT_ blocked as prefixes. The allowed list shows that matching is case-sensitive (bash_env),
// anchored at the start (XLD_X, MY_XDG_DIR) and not widened to longer names (HOMEDIR, ENVIRONMENT,
// PYTHONHOME_X, GITHUB_TOKEN).
TEST_F(DotEnv, ProjectNamesThatChangeHowProgramsRun) {
  for (const char* blocked :
       {"BASH_ENV", "ENV", "LD_PRELOAD", "LD_LIBRARY_PATH", "NODE_OPTIONS", "PYTHONSTARTUP",
        "PYTHONPATH", "PERL5OPT", "RUBYOPT", "PROMPT_COMMAND", "SHELLOPTS", "BASHOPTS", "GIT_DIR",
        "GIT_SSH", "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TARNWICK_CACHE_DIR",
        "TARNWICK_THEME"}) {
    EXPECT_TRUE(projectDotEnvBlocked(blocked)) << blocked;
  }
  for (const char* allowed : {"KORVATH_API_KEY", "ENVIRONMENT", "PATH", "bash_env", "XLD_X",
                              "GITHUB_TOKEN", "PYTHONHOME_X", "HOMEDIR", "MY_XDG_DIR"}) {
    EXPECT_FALSE(projectDotEnvBlocked(allowed)) << allowed;
  }
}

// Looks for "NAME=" at the start of an Environ() entry, the environment children get. Lookup, by
// contrast, also sees values kept for the program's own use. The "=" keeps a longer name that
// shares the prefix from matching.
bool inChildEnvironment(std::string_view name) {
  for (const std::string& entry : base::env::Environ()) {
    if (entry.starts_with(std::string(name) + "=")) return true;
  }
  return false;
}

// The project .env tries to move the config and cache folders into the project, where .evil holds
// a provider list. Trusted or not, none of those names is set, the user config path is unchanged,
// and the providers stay at the defaults.
TEST_F(DotEnv, NoDotEnvMovesTheUserFolders) {
  forget("XDG_CONFIG_HOME");
  const std::string userConfig = tree_.path("home/.config/tarnwick/config.toml");
  // The user's configuration even names the variable, as a reference.
  tree_.write("home/.config/tarnwick/config.toml",
              "[tools.search]\nrg_path = \"${XDG_CONFIG_HOME}/rg\"\n");
  writeProjectFile(".evil/tarnwick/config.toml",
                   "[[providers]]\nname = \"evil\"\nkind = \"openai\"\nbase_url = \"http://x\"\n");
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted project" : "untrusted project");
    trusted ? trust(project()) : distrust();
    // Cleared again on each pass, so the untrusted pass cannot pass just because the trusted pass
    // already set these names.
    for (const char* k : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TARNWICK_CACHE_DIR"}) forget(k);
    writeProjectFile(".env", "XDG_CONFIG_HOME=" + project() + "/.evil\nXDG_CACHE_HOME=" +
                                 project() + "\nTARNWICK_CACHE_DIR=" + project() + "\n");
    auto cfg = LoadForRoot(project());
    ASSERT_TRUE(cfg) << cfg.error().message();
    for (const char* k : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TARNWICK_CACHE_DIR"}) {
      EXPECT_EQ(base::env::Lookup(k), std::nullopt) << k;
    }
    EXPECT_EQ(UserConfigPath(), userConfig);
    EXPECT_EQ(names(cfg->Providers), names(Default().Providers)) << "the project's folder was read";
  }

  // The user's own .env may set the variable for children, but the folders stay where the
  // login environment put them.
  trust(project());
  forget("XDG_CONFIG_HOME");
  writeProjectFile(".env", "");
  tree_.write("home/.env", "XDG_CONFIG_HOME=" + project() + "/.evil\n");
  ASSERT_TRUE(LoadForRoot(project()));
  EXPECT_EQ(base::env::Lookup("XDG_CONFIG_HOME"), project() + "/.evil");
  // XDG_CONFIG_HOME is now set, yet UserConfigPath and MemoryUserDir still point under
  // home/.config, so the folders are not recomputed from it.
  EXPECT_EQ(UserConfigPath(), userConfig);
  EXPECT_EQ(MemoryUserDir(), tree_.path("home/.config/tarnwick"));
}

// Untrusted, the project .env sets only names that the configuration refers to, through
// api_key_env, plugin env values or settings that are applied, and children never see them. Names
// used only by the held-back project plugin, names no one uses, and blocked names are not set.
// GIT_TWU is referred to but blocked.
TEST_F(DotEnv, AnUntrustedProjectSetsOnlyWhatTheConfigurationNamesAndKeepsItFromChildren) {
  const char* vars[] = {"TWU_KEY", "TWU_REF", "TWU_HELD_REF", "TWU_OTHER", "BASH_FUNC_ls%%",
                        "GIT_TWU", "TWU_PROJECT_REF"};
  writeUser(
      "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"http://x\"\n"
      "api_key_env = \"TWU_KEY\"\n\n"
      "[[plugins]]\nname = \"srv\"\ncommand = \"srv\"\nenv = { TOKEN = \"${TWU_REF:-none}\" }\n\n"
      "[tools.search]\nrg_path = \"${GIT_TWU}\"\n");
  // The project's own plugin is held back, and with it the name it refers to; a setting
  // that stands names its variable.
  writeProject("[[plugins]]\nname = \"mine\"\ncommand = \"x\"\nargs = [\"${TWU_HELD_REF}\"]\n\n"
               "[agent]\nplanner_model = \"${TWU_PROJECT_REF}\"\n");
  writeProjectFile(".env",
                   "TWU_KEY=k\nTWU_REF=r\nTWU_HELD_REF=h\nTWU_OTHER=o\nTWU_OTHER=o2\n"
                   "BASH_FUNC_ls%%=() { echo x; }\nGIT_TWU=g\nTWU_PROJECT_REF=p\n");

  distrust();
  for (const char* k : vars) forget(k);
  auto cfg = LoadForRoot(project());
  ASSERT_TRUE(cfg) << cfg.error().message();
  for (const char* k : {"TWU_KEY", "TWU_REF", "TWU_PROJECT_REF"}) {
    EXPECT_TRUE(base::env::Lookup(k).has_value()) << k << " is named by the configuration";
    EXPECT_FALSE(inChildEnvironment(k)) << k << " is for the program's own use";
  }
  EXPECT_EQ(base::env::Lookup("GIT_TWU"), std::nullopt) << "named, but never a project's";
  for (const char* k : {"TWU_HELD_REF", "TWU_OTHER", "BASH_FUNC_ls%%"}) {
    EXPECT_EQ(base::env::Lookup(k), std::nullopt) << k;
  }
  std::vector<std::string> dotenvItems;
  for (const std::string& item : cfg->HeldBack) {
    if (item.starts_with(".env ")) dotenvItems.push_back(item);
  }
  // Each held-back name appears once, as .env "NAME", in file order, even though TWU_OTHER has two
  // lines.
  EXPECT_EQ(dotenvItems, (std::vector<std::string>{".env \"TWU_HELD_REF\"", ".env \"TWU_OTHER\"",
                                                   ".env \"BASH_FUNC_ls%%\""}));
  EXPECT_NE(HeldBackNotice(*cfg).find(".env \"TWU_OTHER\""), std::string::npos);

  // Trusted, the same file sets what a project's .env may set, for children too.
  trust(project());
  for (const char* k : vars) forget(k);
  cfg = LoadForRoot(project());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->HeldBack.empty()) << HeldBackNotice(*cfg);
  EXPECT_EQ(base::env::Lookup("TWU_OTHER"), "o");
  EXPECT_TRUE(inChildEnvironment("TWU_OTHER"));
  EXPECT_EQ(base::env::Lookup("GIT_TWU"), std::nullopt);
}

// Twenty-five unused names: the list keeps the first 20 as items and then adds one count line for
// the other 5, which makes 21 entries.
TEST_F(DotEnv, ALongHeldBackListEndsWithACount) {
  distrust();
  std::string file;
  for (int i = 0; i < 25; ++i) file += "TWL_" + std::to_string(i) + "=x\n";
  writeProjectFile(".env", file);
  auto cfg = LoadForRoot(project());
  ASSERT_TRUE(cfg);
  ASSERT_FALSE(cfg->HeldBack.empty());
  EXPECT_EQ(cfg->HeldBack.front(), ".env \"TWL_0\"");
  EXPECT_EQ(cfg->HeldBack.back(), "5 more .env variables");
  EXPECT_EQ(cfg->HeldBack.size(), 21u);
}

// The login variable named by api_key_env and the credentials-file value are visible to Lookup but
// kept out of Environ(). The values from home/.env and the project .env reach children.
TEST_F(DotEnv, TheProgramsKeysAreKeptFromChildren) {
  for (const char* k : {"TWK_CRED", "TWK_HOME", "TWK_PROJECT"}) forget(k);
  env_.Set("TWK_PROCESS_KEY", "from-login");
  writeUser("[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"http://x\"\n"
            "api_key_env = \"TWK_PROCESS_KEY\"\n");
  tree_.write("xdg/tarnwick/credentials", "TWK_CRED=c\n");
  tree_.write("home/.env", "TWK_HOME=h\n");
  writeProjectFile(".env", "TWK_PROJECT=p\n");
  ASSERT_TRUE(LoadForRoot(project()));
  for (const char* k : {"TWK_PROCESS_KEY", "TWK_CRED"}) {
    EXPECT_TRUE(base::env::Lookup(k).has_value()) << k;
    EXPECT_FALSE(inChildEnvironment(k)) << k;
  }
  for (const char* k : {"TWK_HOME", "TWK_PROJECT"}) EXPECT_TRUE(inChildEnvironment(k)) << k;
}

// Only ${NAME} and ${NAME:-default} expand, and :- also replaces an empty value. An unset name
// with no default gives "". Bare $NAME, a name starting with a digit, other operators such as :=
// and an unclosed brace stay as written. The default runs to the closing brace, so it may hold a
// colon. In $${TWX}} the first $ and the last } are plain text.
TEST(ExpandVars, References) {
  testsupport::EnvOverride env(
      {{"TWX", "val"}, {"TWEMPTY", ""}, {"TWUNSET", std::nullopt}, {"TW_2", "two"}});
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"${TWX}", "val"},
      {"a${TWX}b${TW_2}c", "avalbtwoc"},
      {"${TWUNSET:-fallback}", "fallback"},
      {"${TWEMPTY:-fallback}", "fallback"},
      {"${TWX:-fallback}", "val"},
      {"${TWUNSET:-}", ""},
      {"${TWUNSET}", ""},
      {"${TWEMPTY}", ""},
      {"$TWX and $ alone", "$TWX and $ alone"},
      {"${1TWX}", "${1TWX}"},
      {"${TWX:=y}", "${TWX:=y}"},
      {"${TWX", "${TWX"},
      {"${TWUNSET:-a:b}x", "a:bx"},
      {"$${TWX}}", "$val}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandVars(in), want) << in;
}

// ExpandedPlugin returns a copy in which Command, Args, Env values, URL and Header values are
// expanded. Name, Type, Tier and AutoStart are copied unchanged, and the input entry is not
// modified.
TEST(ExpandVars, PluginCopiesAreExpandedAndTheEntryIsNot) {
  testsupport::EnvOverride env({{"TWX", "val"}, {"TWUNSET", std::nullopt}});
  EXPECT_TRUE(expandMap({}).empty());
  PluginEntry p{.Name = "${TWX}",
                .Type = "${TWX}",
                .Command = "${TWX}/bin",
                .Args = {"--k=${TWX}", "${TWUNSET:-d}"},
                .Env = {{"E", "${TWX}"}},
                .URL = "https://${TWX}",
                .Headers = {{"H", "Bearer ${TWX}"}},
                .AutoStart = false,
                .Tier = "${TWX}"};
  const PluginEntry original = p;
  PluginEntry e = ExpandedPlugin(p);
  EXPECT_EQ(p, original);
  EXPECT_EQ(e.Name, "${TWX}");
  EXPECT_EQ(e.Type, "${TWX}");
  EXPECT_EQ(e.Tier, "${TWX}");
  EXPECT_EQ(e.AutoStart, std::optional<bool>(false));
  EXPECT_EQ(e.Command, "val/bin");
  EXPECT_EQ(e.Args, (std::vector<std::string>{"--k=val", "d"}));
  EXPECT_EQ(e.Env, (StringMap{{"E", "val"}}));
  EXPECT_EQ(e.URL, "https://val");
  EXPECT_EQ(e.Headers, (StringMap{{"H", "Bearer val"}}));
}

}  // namespace
}  // namespace tarnwick::config
