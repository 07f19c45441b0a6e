/*
 * Tests the TOML renderer for a Config: whole documents per scope against golden files, the
 * single-value formatters, layout rules checked line by line, and round trips in which the
 * rendered text is read back both in-process and by Python's tomllib and must rebuild the same
 * Config. Line checks go through hasLine, which compares whole lines, so an expected line must
 * include its alignment spaces and trailing comment. Round-trip tests write each document into a
 * TempTree, run tomllib over the files once, then read each result back and compare.
 */
#include "config/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/models.h"
#include "save_helpers.h"
#include "support/build_paths.h"
#include "support/temp_tree.h"
#include "toml_readers.h"

namespace tarnwick::config {
namespace {

using tarnwick::testing::TempTree;
using testing::golden;

// Splits on '\n' without keeping the newline. Text that ends in a newline, such as "a\n\nb\n",
// gives "a", "", "b": an empty line in the middle is kept and no empty element follows the last
// newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// True only when some line equals the given text exactly, never on a partial match.
bool hasLine(const std::string& text, const std::string& line) {
  auto ls = lines(text);
  return std::find(ls.begin(), ls.end(), line) != ls.end();
}

// The golden files fix the layout for the user and project scopes. "USER" and the empty scope both
// render the full file, so scope names are matched as written and an unrecognised one gives the
// full layout.
TEST(RenderGolden, DefaultsInEachScopeMatchTheLayout) {
  struct Case {
    std::string scope, file;
  };
  for (const Case& c : std::vector<Case>{{"user", "render_user.toml"},
                                         {"project", "render_project.toml"},
                                         {"full", "render_full.toml"},
                                         {"USER", "render_full.toml"},
                                         {"", "render_full.toml"}}) {
    SCOPED_TRACE(c.scope);
    std::string want = golden(c.file);
    // Ends this case before comparing if the golden text is the "<missing>" marker.
    ASSERT_NE(want, "<missing>");
    Config cfg = Default();
    std::string got = RenderTOMLForScope(cfg, c.scope);
    EXPECT_EQ(got, want);
    // Rendering the same config twice must give identical text, so no ordering may depend on state
    // left by the first call.
    EXPECT_EQ(RenderTOMLForScope(cfg, c.scope), got) << "a second rendering differs";
  }
  // The nullptr form must give the same text as rendering the defaults for the user scope.
  EXPECT_EQ(RenderTOMLForScope(nullptr, "user"), golden("render_user.toml"));
}

TEST(RenderValues, TOMLStrings) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
           {"中文 ok", "\"中文 ok\""},
           {"\u00a0", R"("\u00a0")"},              // a blank other than U+0020
           {"\u00ad\u2028", R"("\u00ad\u2028")"},  // format and separator characters
           {"\U000E0001", R"("\U000e0001")"},      // a format character above U+FFFF
           {"\U0001F600 e\u0301", "\"\U0001F600 e\u0301\""},
           {"\U0001FAE8", "\"\U0001FAE8\""},   // assigned in Unicode 15
           {"\U0001FAF9", R"("\U0001faf9")"},  // unassigned
           {"a\xff"
            "b",
            "\"a\uFFFDb\""},  // invalid UTF-8
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tomlQuote(c.in), c.want);
  }
}

// formatFloat never uses an exponent and always shows a fraction, so 1e21 is spelled out and
// 1e-300 has 299 zeros after the point. It prints the shortest digits that read back the same, as
// in 123456789012345680000.0. formatPrice drops ".0" from whole numbers and, as the cases show,
// stays plain from 0.0001 up to 123456 but uses two-digit exponents outside that range: 1e6 gives
// 1e+06 and 1.5e-05 stays 1.5e-05. Both write inf, -inf and nan.
TEST(RenderValues, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    std::string flt, price;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0.0", "0"},
           {0.5, "0.5", "0.5"},
           {0.85, "0.85", "0.85"},
           {0.02, "0.02", "0.02"},
           {1, "1.0", "1"},
           {12, "12.0", "12"},
           {123456, "123456.0", "123456"},
           {1e6, "1000000.0", "1e+06"},
           {1234567.5, "1234567.5", "1.2345675e+06"},
           {0.0001, "0.0001", "0.0001"},
           {1.5e-05, "0.000015", "1.5e-05"},
           {1e21, "1000000000000000000000.0", "1e+21"},
           {1.2345678901234568e20, "123456789012345680000.0", "1.2345678901234568e+20"},
           {-0.25, "-0.25", "-0.25"},
           {1e-300, "0." + std::string(299, '0') + "1", "1e-300"},
           {inf, "inf", "inf"},
           {-inf, "-inf", "-inf"},
           {nan, "nan", "nan"},
       }) {
    SCOPED_TRACE(c.flt);
    EXPECT_EQ(formatFloat(c.v), c.flt);
    EXPECT_EQ(formatPrice(c.v), c.price);
  }
}

TEST(RenderValues, ListsMapsAndKeys) {
  // An empty list still renders as [], so the key stays present.
  EXPECT_EQ(renderStringArray({}), "[]");
  EXPECT_EQ(renderStringArray({"a", "b\"c"}), R"(["a", "b\"c"])");
  // Map entries come out sorted by key whatever the input order, here a, a-b, b.
  EXPECT_EQ(renderStringMap({{"b", "2"}, {"a", "1"}, {"a-b", "3"}}),
            R"({ a = "1", a-b = "3", b = "2" })");
  // Keys that are not bare are quoted, and sorting uses the key text, so "a b" comes before "a.b".
  EXPECT_EQ(renderStringMap({{"a.b", "x"}, {"a b", "y"}}), R"({ "a b" = "y", "a.b" = "x" })");
  // A bare key is non-empty and uses only ASCII letters, digits, '-' and '_'; a dot, space, '+' or
  // a non-ASCII letter disqualifies it.
  for (auto [key, bare] : std::vector<std::pair<std::string, bool>>{{"abc", true},
                                                                    {"A-z_09", true},
                                                                    {"", false},
                                                                    {"a.b", false},
                                                                    {"a b", false},
                                                                    {"c++", false},
                                                                    {"é", false}}) {
    EXPECT_EQ(isBareTOMLKey(key), bare) << key;
  }
  EXPECT_EQ(renderTOMLKeyPart("c++"), R"("c++")");
  EXPECT_EQ(renderTOMLKeyPart("gopls"), "gopls");
  // An empty rule list turns the example text into a commented-out line. A non-empty list writes
  // the real values, and the example text is not used.
  EXPECT_EQ(renderRuleList("deny", {}, "[\"x\"]   # example"), "# deny = [\"x\"]   # example\n");
  EXPECT_EQ(renderRuleList("allow", {"Bash(go test:*)", "Read"}, "ignored"),
            "allow = [\"Bash(go test:*)\", \"Read\"]\n");
}

TEST(RenderValues, BotCredentialAndSessionMappings) {
  // An empty credential renders as nothing at all rather than "{ }". Otherwise keys are sorted and
  // empty fields are left out.
  EXPECT_EQ(renderBotCredential({}), "");
  EXPECT_EQ(renderBotCredential({.AppID = "id", .AccountID = "acc", .TokenEnv = "T"}),
            R"({ account_id = "acc", app_id = "id", token_env = "T" })");
  EXPECT_EQ(renderBotSessionMappings({}), "[]");
  // Each mapping is an inline table with keys sorted and empty fields left out, so the first
  // mapping has only remote_id and session_id.
  EXPECT_EQ(renderBotSessionMappings({{.RemoteID = "r", .SessionID = "s"},
                                      {.RemoteID = "r2",
                                       .SessionID = "s2",
                                       .Scope = "chat",
                                       .WorkspaceRoot = "/w",
                                       .UpdatedAt = "t"}}),
            R"([{ remote_id = "r", session_id = "s" }, { remote_id = "r2", scope = "chat", )"
            R"(session_id = "s2", updated_at = "t", workspace_root = "/w" }])");
}

// Servers come out sorted by name whatever order they are given in, and the quoted "c++" sorts
// first. Within a server the keys follow a fixed order (command, args, env, language_id,
// extensions, install_hint), empty ones are skipped, and each table ends with a blank line. The
// output is appended to doc, not written over it.
TEST(RenderValues, LSPServersInNameOrder) {
  std::string doc = "before\n";
  renderLSPConfig(doc, false,
                  {{"tsserver", {.Command = "typescript-language-server", .Args = {"--stdio"}}},
                   {"gopls", {.Command = "gopls"}},
                   {"c++",
                    {.Command = "clangd",
                     .Env = {{"A", "1"}},
                     .LanguageID = "cpp",
                     .Extensions = {".cc"},
                     .InstallHint = "apt install clangd"}}});
  EXPECT_EQ(doc,
            "before\n"
            "[lsp]\n"
            "enabled = false   # language server tools; servers launch lazily when used\n"
            "\n"
            "[lsp.servers.\"c++\"]\n"
            "command = \"clangd\"\n"
            "env = { A = \"1\" }\n"
            "language_id = \"cpp\"\n"
            "extensions = [\".cc\"]\n"
            "install_hint = \"apt install clangd\"\n"
            "\n"
            "[lsp.servers.gopls]\n"
            "command = \"gopls\"\n"
            "\n"
            "[lsp.servers.tsserver]\n"
            "command = \"typescript-language-server\"\n"
            "args = [\"--stdio\"]\n"
            "\n");
}

// Edge cases of the layout, each a change to the defaults and the lines it must give.
TEST(RenderLayout, EdgeCases) {
  // Each case applies change to fresh defaults, renders the scope (user unless given) and checks
  // that each present line appears whole and no absent line does.
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::vector<std::string> present, absent;
    std::string scope = "user";
  };
  // Further rules shown below: max_depth is clamped to 1..5, and only a lowercase "off" keeps bash
  // off while "OFF" becomes enforce. A proxy port of 0 and an empty proxy type fall back to
  // commented examples. The project scope writes the legacy ui close_behavior as "quit" and leaves
  // out [desktop], [network], [[providers]] and [bot]. A custom system prompt replaces the
  // commented placeholder with a multi-line string.
  std::vector<Case> cases = {
      {"model beside models is dropped",
       [](Config& c) {
         // When both model and models are set, only models and default are written.
         c.Providers = {{.Name = "p",
                         .Kind = "openai",
                         .BaseURL = "u",
                         .Model = "m",
                         .Models = {"a"},
                         .Default = "a",
                         .APIKeyEnv = "K"}};
       },
       {"models      = [\"a\"]", "default     = \"a\""},
       {"model       = \"m\""}},
      {"default without models is dropped",
       [](Config& c) {
         // Without models, default is dropped, and an empty api_key_env is still written as "".
         c.Providers = {{.Name = "p", .Kind = "k", .BaseURL = "u", .Model = "m", .Default = "d"}};
       },
       {"model       = \"m\"", "api_key_env = \"\""},
       {"default     = \"d\""}},
      {"price currency falls back to the symbol",
       [](Config& c) { c.Providers[0].Price = provider::Pricing{.Input = 1e6, .Output = 1.5e-05}; },
       {"price       = { cache_hit = 0, input = 1e+06, output = 1.5e-05, currency = \"¥\" }   # "
        "per "
        "1M tokens"},
       {}},
      {"auto_start false is written, absent is not",
       [](Config& c) {
         // An explicit false is written, while an entry with no AutoStart writes no auto_start
         // line. Once any plugin exists the commented "# [[plugins]]" example disappears.
         c.Plugins = {{.Name = "off", .Command = "x", .AutoStart = false},
                      {.Name = "on", .Command = "y"}};
       },
       {"auto_start = false", "name    = \"on\""},
       {"auto_start = true", "# [[plugins]]"}},
      {"max_depth 9 is written 5",
       [](Config& c) { c.Skills.MaxDepth = 9; },
       {"max_depth = 5   # nested scan depth; default 3, set 1 for legacy root-only discovery"},
       {}},
      {"max_depth -2 is written 1",
       [](Config& c) { c.Skills.MaxDepth = -2; },
       {"max_depth = 1   # nested scan depth; default 3, set 1 for legacy root-only discovery"},
       {}},
      {"bash timeout 0 stays 0",
       [](Config& c) { c.Tools.BashTimeoutSeconds = 0; },
       {"bash_timeout_seconds = 0   # foreground safety cap; set 0 for no tool-local cap"},
       {}},
      {"sandbox bash OFF is enforce",
       [](Config& c) { c.Sandbox.Bash = "OFF"; },
       {"bash    = \"enforce\""},
       {}},
      {"sandbox bash off", [](Config& c) { c.Sandbox.Bash = "off"; }, {"bash    = \"off\""}, {}},
      {"proxy port 0 is the example",
       [](Config& c) { c.Network.Proxy.Port = 0; },
       {"# port = 7890"},
       {}},
      {"a set proxy type is written as stored",
       [](Config& c) { c.Network.Proxy.Type = "socks5"; },
       {"type = \"socks5\"   # http|https|socks5|socks5h"},
       {"# type = \"http\"   # http|https|socks5|socks5h; empty = http"}},
      {"duplicate and invalid disabled skills are dropped",
       [](Config& c) {
         // "Review" repeats "review" apart from case and is dropped in favour of the first
         // spelling; "bad name" is dropped as an invalid name.
         c.Skills.DisabledSkills = {"review", "Review", "bad name"};
       },
       {"disabled_skills = [\"review\"]   # hidden from the prompt, slash invocation, and skill "
        "tools"},
       {}},
      {"tools.search gets its own table after [tools]",
       [](Config& c) { c.Tools.Search = {.Engine = "rg", .RgPath = "/usr/bin/rg"}; },
       {"[tools.search]", "engine = \"rg\"   # rg|native; empty = ripgrep when found",
        "rg_path = \"/usr/bin/rg\"   # path of the ripgrep program"},
       {}},
      {"display_mode after expand_thinking",
       [](Config& c) { c.Desktop.DisplayMode = "compact"; },
       {"display_mode = \"compact\"   # accepted for compatibility; unused"},
       {}},
      {"legacy ui close behavior only in scope project",
       [](Config& c) { c.UI.CloseBehavior = "exit"; },
       {"close_behavior = \"quit\"   # legacy desktop close behavior; prefer "
        "[desktop].close_behavior in user config"},
       {"[desktop]"},
       "project"},
      {"system prompt different from the built-in one",
       [](Config& c) { c.Agent.SystemPrompt = "be brief"; },
       {"system_prompt = \"\"\"", "be brief\"\"\""},
       {"# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version"},
       "project"},
      {"a project record that differs in ui gets [ui]",
       [](Config& c) { c.UI.Theme = "DARK"; },
       {"[ui]",
        "theme = \"dark\"   # auto|dark|light; CLI colors only; TARNWICK_THEME can "
        "override per run"},
       {"[network]", "[[providers]]", "[bot]"},
       "project"},
  };
  // Starting each case from Default() keeps one case's change from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Default();
    c.change(cfg);
    std::string doc = RenderTOMLForScope(cfg, c.scope);
    // The whole document goes into the failure message so a missing line can be seen in context.
    for (const std::string& l : c.present) EXPECT_TRUE(hasLine(doc, l)) << l << "\n" << doc;
    for (const std::string& l : c.absent) EXPECT_FALSE(hasLine(doc, l)) << l << "\n" << doc;
  }
}

TEST(RenderLayout, SearchTableFollowsTools) {
  Config cfg = Default();
  cfg.Tools.Search.Engine = "native";
  std::string doc = RenderTOMLForScope(cfg, "user");
  // The exact text pins [tools.search] directly after the last [tools] line and before
  // [codegraph], with blank lines between them. It also shows rg_path is written even when empty.
  EXPECT_NE(doc.find("bash_timeout_seconds = 120   # foreground safety cap; set 0 for no "
                     "tool-local cap\n\n[tools.search]\nengine = \"native\"   # rg|native; empty = "
                     "ripgrep when found\nrg_path = \"\"   # path of the ripgrep program\n\n"
                     "[codegraph]\n"),
            std::string::npos)
      << doc;
}

// A record that sets every section, with texts that need escaping and numbers of every form.
Config richRecord() {
  // Every section is set away from its default, with strings that need escaping (quotes,
  // backslashes, U+00A0, CJK) and numbers in each format: 0.0, 0.85, 0.02, 1e6, 1.5e-05. Map keys
  // such as "a.b" and "c++" need quoting. The round-trip test expects this record back exactly, so
  // every value here is one the renderer writes as stored.
  Config c = Default();
  // Version 3 must survive unchanged; the normalisation test shows 0 being written as 2.
  c.ConfigVersion = 3;
  c.DefaultModel = "p/模型 \"quoted\" \\ back\u00a0nbsp";
  c.Language = "zh";
  c.UI = {
      .Theme = "dark", .ThemeStyle = "ember", .ShortcutLayout = "desktop", .ShowReasoning = true};
  c.Desktop = {.Language = "en",
               .Theme = "dark",
               .ThemeStyle = "aurora",
               .CloseBehavior = "quit",
               .DisplayMode = "wide",
               .CheckUpdates = false,
               .Telemetry = false,
               .Metrics = true,
               .ProviderAccess = {"p", "q"},
               .ExpandThinking = true};
  c.Notifications = {
      .Enabled = true, .TurnDone = false, .ApprovalRequest = false, .AskRequest = false};
  c.Agent = {.SystemPrompt = "第一行\n\"quoted\" \\ and\u00a0nbsp\n",
             .SystemPromptFile = "prompts/s.md",
             .MaxSteps = 40,
             .PlannerMaxSteps = 0,
             .Temperature = 0.0,
             .PlannerModel = "p/plan",
             .SubagentModel = "p/sub",
             .SubagentModels = {{"b", "p/b"}, {"a", "p/a"}, {"a-b", "p/a-b"}},
             .SubagentEffort = "high",
             .SubagentEfforts = {{"task", "max"}},
             .OutputStyle = "concise",
             .AutoPlan = "on",
             .AutoPlanClassifier = "p/cls",
             .SoftCompactRatio = 0.85,
             .CompactRatio = 0.02,
             .CompactForceRatio = 1};
  // The two providers cover both shapes: a models list with a default and no model, and a single
  // model. Their prices have different currencies and a zero cache_hit.
  c.Providers = {
      {.Name = "p",
       .Kind = "openai",
       .BaseURL = "https://x.test/v1",
       .Models = {"m1", "中"},
       .ModelsURL = "https://x.test/v1/models",
       .Default = "m1",
       .APIKeyEnv = "P_KEY",
       .BalanceURL = "https://x.test/balance",
       .ContextWindow = 128000,
       .Price =
           provider::Pricing{.CacheHit = 1.5e-05, .Input = 1e6, .Output = 0.02, .Currency = "$"},
       .Thinking = "adaptive",
       .Effort = "high",
       .ReasoningProtocol = "openai",
       .SupportedEfforts = {"low", "high"},
       .DefaultEffort = "low",
       .NoProxy = true},
      {.Name = "q",
       .Kind = "anthropic",
       .BaseURL = "https://y.test",
       .Model = "only",
       .APIKeyEnv = "Q_KEY",
       .Price = provider::Pricing{.CacheHit = 0, .Input = 1, .Output = 2, .Currency = "¥"}},
  };
  c.Tools = {.Enabled = {"read_file", "bash"},
             .BashTimeoutSeconds = 600,
             .Search = {.Engine = "rg", .RgPath = "/opt/rg"}};
  c.Permissions = {.Mode = "allow",
                   .Allow = {"Bash(go test:*)"},
                   .Ask = {"Edit(src/**)"},
                   .Deny = {"Bash(rm -rf*)", "Read(.env)"}};
  c.Sandbox = {.WorkspaceRoot = "${HOME}/w",
               .AllowWrite = {"/tmp", "/var/x"},
               .Bash = "off",
               .Network = false};
  c.Network = {.ProxyMode = "custom",
               .ProxyURL = "socks5://127.0.0.1:7890",
               .NoProxy = "localhost,.local",
               .Proxy = {.Type = "socks5h",
                         .Server = "10.0.0.1",
                         .Port = 1080,
                         .Username = "me",
                         .Password = "${PROXY_PW}"}};
  // One stdio plugin with AutoStart false and an argument containing a space, and one http plugin
  // with headers and AutoStart true, so both kinds of entry and both explicit values round-trip.
  c.Plugins = {{.Name = "fs",
                .Command = "npx",
                .Args = {"-y", "server-fs", "/a b"},
                .Env = {{"TOKEN", "${T}"}},
                .AutoStart = false},
               {.Name = "remote",
                .Type = "http",
                .URL = "https://mcp.test/mcp",
                .Headers = {{"Authorization", "Bearer ${K}"}},
                .AutoStart = true}};
  c.Skills = {.Paths = {"~/skills"},
              .ExcludedPaths = {"~/.agents/skills"},
              .DisabledSkills = {"review"},
              .MaxDepth = 2};
  c.Codegraph = {.Enabled = false, .AutoInstall = false, .Path = "/opt/cg"};
  c.Statusline = {.Command = "status.sh --x"};
  // Both server names need quoted key parts in the table header, for different reasons: '+' and
  // '.'.
  c.LSP = {.Enabled = false,
           .Servers = {{"c++",
                        {.Command = "clangd",
                         .Args = {"--log=error"},
                         .Env = {{"X", "1"}},
                         .LanguageID = "cpp",
                         .Extensions = {".cc", ".h"},
                         .InstallHint = "apt install clangd"}},
                       {"a.b", {.Command = "ab-ls"}}}};
  c.Bot.Enabled = true;
  c.Bot.Model = "p/m1";
  c.Bot.MaxSteps = 5;
  c.Bot.DebounceMs = 0;
  c.Bot.Allowlist = {.Enabled = false,
                     .AllowAll = true,
                     .QQUsers = {"1"},
                     .FeishuUsers = {"2"},
                     .WeixinUsers = {"3"},
                     .QQGroups = {"4"},
                     .FeishuGroups = {"5"},
                     .WeixinGroups = {"6"}};
  c.Bot.QQ = {.Enabled = true, .AppID = "qq-app", .AppSecretEnv = "QQ_S"};
  c.Bot.Feishu = {.Enabled = true,
                  .Domain = "lark",
                  .AppID = "fs-app",
                  .AppSecretEnv = "FS_S",
                  .VerificationToken = "vt",
                  .Mode = "websocket",
                  .WebhookPort = 9090,
                  .RequireMention = false};
  c.Bot.Weixin = {
      .Enabled = true, .AccountID = "acc", .TokenEnv = "WX_T", .APIBase = "https://wx.test"};
  // The second connection sets only ID and Provider, checking that a mostly empty connection reads
  // back equal.
  c.Bot.Connections = {{.ID = "c1",
                        .Provider = "feishu",
                        .Domain = "lark",
                        .Label = "标签",
                        .Enabled = true,
                        .Status = "ok",
                        .Model = "p/m1",
                        .WorkspaceRoot = "/w",
                        .Credential = {.AppID = "a", .AppSecretEnv = "S"},
                        .SessionMappings = {{.RemoteID = "r", .SessionID = "s", .Scope = "group"}},
                        .LastError = "none",
                        .CreatedAt = "2024-01-01",
                        .UpdatedAt = "2024-01-02"},
                       {.ID = "c2", .Provider = "qq"}};
  return c;
}

TEST(RenderRoundTrip, EverySectionReadsBackWithBothReaders) {
  Config c = richRecord();
  std::string doc = RenderTOMLForScope(c, "user");
  // U+00A0 appears in DefaultModel and the system prompt. In the document it must appear escaped,
  // not as raw bytes.
  EXPECT_NE(doc.find("\\u00a0"), std::string::npos) << "U+00A0 is escaped in basic strings";
  EXPECT_TRUE(hasLine(doc, R"(subagent_models = { a = "p/a", a-b = "p/a-b", b = "p/b" }   # )"
                           "per-skill overrides"));
  EXPECT_TRUE(hasLine(doc, "[lsp.servers.\"a.b\"]"));
  EXPECT_TRUE(hasLine(doc, "temperature       = 0.0"));
  EXPECT_TRUE(hasLine(doc,
                      "soft_compact_ratio  = 0.85   # notice only; keeps cache-first prefix "
                      "intact"));
  EXPECT_TRUE(hasLine(doc,
                      "price       = { cache_hit = 1.5e-05, input = 1e+06, output = 0.02, "
                      "currency = \"$\" }   # per 1M tokens"));

  TempTree tree;
  std::string file = tree.write("rich.toml", doc);
  // tomllib runs once over the listed files; the assertion stops the test before any result is
  // read if that run failed.
  ASSERT_TRUE(testing::runTomllib({file}));
  auto fromToml = testing::readWithToml(doc);
  auto fromPython = testing::readTomllibJson(file);
  ASSERT_TRUE(fromToml) << fromToml.error();
  ASSERT_TRUE(fromPython) << fromPython.error();
  // Each reader must rebuild the whole record, so a value lost or reformatted by either the
  // renderer or a reader fails here.
  EXPECT_TRUE(*fromToml == c) << "toml++ reading differs";
  EXPECT_TRUE(*fromPython == c) << "tomllib reading differs";
  // The field-by-field checks give readable diffs for the sections most likely to differ when the
  // whole-record check fails.
  EXPECT_EQ(fromPython->Agent.SystemPrompt, c.Agent.SystemPrompt);
  EXPECT_EQ(fromPython->DefaultModel, c.DefaultModel);
  EXPECT_EQ(fromPython->Providers, c.Providers);
  EXPECT_EQ(fromPython->LSP, c.LSP);
  EXPECT_EQ(fromPython->Bot, c.Bot);
}

// Values the renderer rewrites read back rewritten, and nothing else changes. Examples: version 0
// becomes 2, " Light " becomes light, "exit" becomes quit, unset optional flags get their defaults
// (true, true, false), max_depth 9 becomes 5, "OFF" becomes enforce, and an empty currency becomes
// ¥.
TEST(RenderRoundTrip, OnlyNormalisedValuesChange) {
  Config c = richRecord();
  c.ConfigVersion = 0;
  c.UI.Theme = " Light ";
  c.UI.ThemeStyle = "EMBER";
  c.UI.ShortcutLayout = "dual";
  c.Desktop.Language = "EN";
  c.Desktop.Theme = "purple";
  c.Desktop.ThemeStyle = "none";
  c.Desktop.CloseBehavior = "exit";
  c.Desktop.CheckUpdates.reset();
  c.Desktop.Telemetry.reset();
  c.Desktop.Metrics.reset();
  c.Network.ProxyMode = " OFF ";
  c.Network.Proxy.Type = "";
  c.Agent.AutoPlan = "Ask";
  c.Tools.BashTimeoutSeconds.reset();
  c.Skills.MaxDepth = 9;
  c.Skills.DisabledSkills = {"review", "REVIEW", "no good"};
  c.Permissions.Mode = "";
  c.Sandbox.Bash = "OFF";
  c.Providers[0].Price->Currency = "";

  // want starts as a copy of c, so every field not reassigned below must round-trip untouched.
  Config want = c;
  want.ConfigVersion = 2;
  want.UI.Theme = "light";
  want.UI.ThemeStyle = "ember";
  want.UI.ShortcutLayout = "desktop";
  want.Desktop.Language = "en";
  want.Desktop.Theme = "light";
  want.Desktop.ThemeStyle = "";
  want.Desktop.CloseBehavior = "quit";
  want.Desktop.CheckUpdates = true;
  want.Desktop.Telemetry = true;
  want.Desktop.Metrics = false;
  want.Network.ProxyMode = "off";
  want.Agent.AutoPlan = "on";
  want.Tools.BashTimeoutSeconds = 120;
  want.Skills.MaxDepth = 5;
  want.Skills.DisabledSkills = {"review"};
  want.Permissions.Mode = "ask";
  want.Sandbox.Bash = "enforce";
  want.Providers[0].Price->Currency = "¥";

  std::string doc = RenderTOMLForScope(c, "full");
  TempTree tree;
  std::string file = tree.write("norm.toml", doc);
  ASSERT_TRUE(testing::runTomllib({file}));
  for (auto got : {testing::readWithToml(doc), testing::readTomllibJson(file)}) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == want) << doc;
    // An empty proxy type is rendered as a commented example, so neither reader should see a type
    // key or fill in http.
    EXPECT_EQ(got->Network.Proxy.Type, "") << "an empty proxy type must read back empty";
  }
}

// System prompts are written as multi-line strings, and every awkward case must read back byte for
// byte through both readers: backslashes at the end or before a newline, runs of three to five
// quotes, quotes at the end, bare and trailing carriage returns, control bytes and NUL, and
// leading newlines.
TEST(RenderRoundTrip, SystemPromptsReadBackByteForByte) {
  // Building the string with sizeof minus one keeps the embedded NUL, which a plain const char*
  // constructor would cut off.
  static const char kControls[] = "controls \x01\x08\x0b\x0c\x1f\x7f and \0 nul";
  std::vector<std::string> prompts = {
      "plain text\nsecond line",
      "back\\slash and \\n literal",
      "ends with a backslash\\",
      "backslash before newline\\\nnext",
      "three \"\"\" quotes",
      "four \"\"\"\" quotes and five \"\"\"\"\"",
      "ends with a quote\"",
      "ends with two quotes\"\"",
      "\"\"\"",
      "\"",
      "lone\rcarriage return",
      "crlf\r\nline",
      "trailing cr\r",
      std::string(kControls, sizeof kControls - 1),
      "tab\tstays",
      "\nleading newline",
      "\n\nleading newlines",
      "trailing newline\n",
      "中文 and\u00a0nbsp\u2028sep",
      "",
  };
  TempTree tree;
  std::vector<std::string> files;
  std::vector<std::string> docs;
  // All documents are written first so tomllib can run once over every file.
  for (size_t i = 0; i < prompts.size(); ++i) {
    Config c = Default();
    c.Agent.SystemPrompt = prompts[i];
    docs.push_back(RenderTOMLForScope(c, "full"));
    files.push_back(tree.write("p" + std::to_string(i) + ".toml", docs.back()));
  }
  ASSERT_TRUE(testing::runTomllib(files));
  for (size_t i = 0; i < prompts.size(); ++i) {
    // GoQuote makes control bytes and NUL visible in failure traces.
    SCOPED_TRACE(base::GoQuote(prompts[i]));
    auto toml = testing::readWithToml(docs[i]);
    auto py = testing::readTomllibJson(files[i]);
    ASSERT_TRUE(toml) << toml.error() << "\n" << docs[i];
    ASSERT_TRUE(py) << py.error();
    EXPECT_EQ(toml->Agent.SystemPrompt, prompts[i]);
    EXPECT_EQ(py->Agent.SystemPrompt, prompts[i]);
  }
  // A prompt without anything to escape is written exactly as stored.
  for (const std::string& p : {prompts[0], prompts[14], prompts[15], prompts[18]}) {
    Config c = Default();
    c.Agent.SystemPrompt = p;
    EXPECT_NE(RenderTOMLForScope(c, "user").find("system_prompt = \"\"\"\n" + p + "\"\"\"\n"),
              std::string::npos);
  }
}

// Non-finite numbers are written as TOML inf, -inf and nan and read back as such. Each invalid
// byte in a string, including a lead byte cut off at the end, becomes U+FFFD, so the string reads
// back replaced, not as its original bytes.
TEST(RenderRoundTrip, NonFiniteNumbersAndInvalidUTF8) {
  const double inf = std::numeric_limits<double>::infinity();
  Config c = Default();
  c.Agent.Temperature = inf;
  c.Agent.CompactRatio = -inf;
  c.Agent.SoftCompactRatio = std::numeric_limits<double>::quiet_NaN();
  c.Providers[0].Price->Output = inf;
  c.DefaultModel =
      "a\xff"
      "b\xc3";
  std::string doc = RenderTOMLForScope(c, "user");
  EXPECT_TRUE(hasLine(doc, "temperature       = inf"));
  EXPECT_TRUE(hasLine(doc, "default_model = \"a\uFFFDb\uFFFD\""));
  TempTree tree;
  std::string file = tree.write("nf.toml", doc);
  ASSERT_TRUE(testing::runTomllib({file}));
  for (auto got : {testing::readWithToml(doc), testing::readTomllibJson(file)}) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Agent.Temperature, inf);
    EXPECT_EQ(got->Agent.CompactRatio, -inf);
    // NaN never compares equal to itself, so isnan is checked instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(got->Agent.SoftCompactRatio));
    EXPECT_EQ(got->Providers[0].Price->Output, inf);
    EXPECT_EQ(got->DefaultModel, "a\uFFFDb\uFFFD");
  }
}

}  // namespace
}  // namespace tarnwick::config
