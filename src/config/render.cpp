// The document of RenderTOMLForScope, part by part in file order.
//
// A part's key lines go through TableWriter, which in a traced project save (a baseline
// is given) writes a key's value line only when the file gave the key or its value changed
// since the load, and its commented form otherwise; in every other render it writes the
// layout's value line, or the commented example of an unset key.
#include "config/render.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "config/accessors.h"
#include "config/models.h"

namespace tarnwick::config {

namespace {

// Only kProject drops parts; kUser differs from kFull only in when the system prompt is written.
enum class Scope { kUser, kProject, kFull };

// An unknown or empty scope text falls back to the full document rather than failing.
Scope parseScope(std::string_view s) {
  if (s == "user") return Scope::kUser;
  if (s == "project") return Scope::kProject;
  return Scope::kFull;
}

/// The document being built; wrote records whether a filtered key wrote its value.
struct Doc {
  std::string text;
  // Set only in filtered renders: by put when it writes a value line, and by toolsPart and
  // botPart. optionalPart and toolsPart read it from a scratch Doc to keep or drop a whole table.
  bool wrote = false;

  // s may itself hold newlines, as the multi-line system_prompt value does; one newline is added
  // after it.
  void line(std::string_view s) {
    text += s;
    text += '\n';
  }
  void blank() { text += '\n'; }
};

// A missing tree or table gives null, which gave() reads as the file not having set the key.
const KeyTree* subTree(const KeyTree* t, std::string_view key) { return t ? t->sub(key) : nullptr; }

// Writes one table's keys. cur is the section being saved, base is the same section in the
// baseline (null outside a traced project save), and given holds the keys the file set in that
// table.
template <class S>
class TableWriter {
 public:
  // Holds references only, so the Doc and both sections must outlive the writer; every caller
  // keeps its writer local to one part.
  TableWriter(Doc& doc, const S& cur, const S* base, const KeyTree* given)
      : doc_(doc), cur_(cur), base_(base), given_(given) {}

  /// A key whose unset value has a commented example (set tells whether it is set).
  template <class T>
  void key(T S::*field, std::string_view name, bool set, const std::string& line,
           std::string_view example) {
    // Delegates to put with the decision made by written; for an unset key in a plain render, the
    // example replaces the value line.
    put(written(field, name), set, line, example);
  }
  /// A key that always has a value line.
  template <class T>
  void key(T S::*field, std::string_view name, const std::string& line) {
    // An empty example makes put comment the value line out when a filtered render skips the key.
    put(written(field, name), true, line, {});
  }

  /// In a filtered render: the value line when written (even for an unset value, so that
  /// the file keeps overriding lower layers), else the example or the value line commented
  /// out. Otherwise the value line when set, else the example.
  void put(bool written, bool set, const std::string& line, std::string_view example) {
    // Four cases, taking language as the example key. A plain render of an empty language gives
    // the "zh" example. A filtered, written key gives its value line even when empty. A filtered,
    // unwritten key with an example gives the example. A key without one, such as max_steps,
    // becomes "# max_steps = ...".
    if (!filtered()) {
      doc_.line(set || example.empty() ? std::string_view(line) : example);
    } else if (written) {
      doc_.line(line);
      // Marks the document so that an enclosing optional table knows it holds at least one real
      // value.
      doc_.wrote = true;
    } else if (example.empty()) {
      doc_.line("# " + line);
    } else {
      doc_.line(example);
    }
  }

  template <class T>
  bool written(T S::*field, std::string_view name) const {
    // In a plain render every key counts as written. In a filtered one, a key counts when the file
    // gave it or its field no longer equals the baseline's, so a theme changed in the session is
    // written although the file never had it.
    return !filtered() || gave(name) || !(cur_.*field == base_->*field);
  }
  // False when the file had no such table at all.
  bool gave(std::string_view name) const { return given_ && given_->has(name); }
  // The presence of a baseline is the only switch between a filtered and a plain render.
  bool filtered() const { return base_ != nullptr; }

 private:
  Doc& doc_;
  const S& cur_;
  const S* base_;
  const KeyTree* given_;
};

/// One rendering: the record, its scope and, for a traced project save, the filter.
struct Ctx {
  // scope selects which parts appear; c is the record being rendered.
  Scope scope;
  const Config& c;
  const Config& ref;                      // the defaults, for the project scope's tests
  const ProjectFileView* view = nullptr;  // set for a traced project save

  // Null outside a traced project save, which makes every writer built from this context
  // unfiltered.
  const Config* base() const { return view ? view->baseline : nullptr; }
  const KeyTree* given() const { return view ? view->given : nullptr; }

  template <class S>
  TableWriter<S> table(Doc& d, S Config::*section, std::string_view name) const {
    // Pairs the section with the same member of the baseline and with the file's keys under the
    // table name, e.g. "agent" for Config::Agent.
    return TableWriter<S>(d, c.*section, base() ? &(base()->*section) : nullptr,
                          subTree(given(), name));
  }
};

std::string q(std::string_view s) { return tomlQuote(s); }
std::string b(bool v) { return v ? "true" : "false"; }

// Written directly, not through a writer, so every render starts with these comment lines,
// filtered or not.
void header(Doc& d) {
  d.line("# tarnwick configuration.");
  d.line(
      "# Resolution order: flag > ./tarnwick.toml > ~/.config/tarnwick/config.toml > built-in "
      "defaults.");
  d.line("# Secrets come from the environment via api_key_env; never put keys here.");
  d.blank();
}

void topLevel(Doc& d, const Ctx& x) {
  const Config& c = x.c;
  // A version below 1, as in a record that never set one, is replaced by the defaults' version;
  // this line is written in every render.
  int64_t version = c.ConfigVersion < 1 ? x.ref.ConfigVersion : c.ConfigVersion;
  d.line(
      fmt::format("config_version = {}   # schema marker for diagnostics; old versions may "
                  "ignore it",
                  version));
  // Top-level keys sit at the root of the file, so this writer gets the whole given tree rather
  // than a sub-table.
  TableWriter<Config> t(d, c, x.base(), x.given());
  t.key(&Config::DefaultModel, "default_model", "default_model = " + q(c.DefaultModel));
  constexpr std::string_view kLang =
      "   # ui/model language; empty = auto-detect from $LANG / $TARNWICK_LANG";
  // An empty language counts as unset and renders the zh example in plain renders.
  t.key(&Config::Language, "language", !c.Language.empty(),
        fmt::format("language      = {}{}", q(c.Language), kLang),
        fmt::format("# language      = \"zh\"{}", kLang));
  d.blank();
}

// Shared by [ui] and [desktop], so both show the same palette names.
constexpr std::string_view kThemeStyleExample =
    "# theme_style = \"graphite\"   # graphite|ember|aurora|midnight|sandstone|porcelain|linen|"
    "glacier";

void uiPart(Doc& d, const Ctx& x) {
  const Config& c = x.c;
  auto t = x.table(d, &Config::UI, "ui");
  d.line("[ui]");
  // The filter compares the raw Theme field, while the line shows the value of UITheme().
  t.key(&UIConfig::Theme, "theme",
        fmt::format("theme = {}   # auto|dark|light; CLI colors only; TARNWICK_THEME can override "
                    "per run",
                    q(c.UITheme())));
  std::string style = c.UIThemeStyle();
  t.key(&UIConfig::ThemeStyle, "theme_style", !style.empty(),
        fmt::format("theme_style = {}   # CLI accent palette; TARNWICK_THEME_STYLE can override "
                    "per run",
                    q(style)),
        kThemeStyleExample);
  constexpr std::string_view kLayout =
      "   # classic|desktop; compatibility setting; Shift+Tab toggles Plan, Ctrl+Y toggles YOLO";
  std::string layout = c.UIShortcutLayout();
  // Counts as set only when the layout is not "classic", so a plain render of the classic layout
  // shows the desktop example.
  t.key(&UIConfig::ShortcutLayout, "shortcut_layout", layout != "classic",
        fmt::format("shortcut_layout = {}{}", q(layout), kLayout),
        fmt::format("# shortcut_layout = \"desktop\"{}", kLayout));
  // Only the project scope writes this key, and only when the raw field is non-blank; other scopes
  // write close_behavior under [desktop].
  if (x.scope == Scope::kProject && !base::TrimSpace(c.UI.CloseBehavior).empty()) {
    t.key(&UIConfig::CloseBehavior, "close_behavior",
          fmt::format("close_behavior = {}   # legacy desktop close behavior; prefer "
                      "[desktop].close_behavior in user config",
                      q(c.DesktopCloseBehavior())));
  }
  constexpr std::string_view kReasoning =
      "   # CLI: show thinking text by default; false = collapsed (toggle with Ctrl+O)";
  // Counts as set only when true; a false value renders the commented true example in plain
  // renders.
  t.key(&UIConfig::ShowReasoning, "show_reasoning", c.UI.ShowReasoning,
        fmt::format("show_reasoning = {}{}", b(c.UI.ShowReasoning), kReasoning),
        fmt::format("# show_reasoning = true{}", kReasoning));
  d.blank();
}

// No writer and no filter: render calls this only outside the project scope, so each line comes
// from the record's accessors, followed by [notifications] in the same pass.
void desktopPart(Doc& d, const Config& c) {
  const DesktopConfig& k = c.Desktop;
  d.line("[desktop]");
  constexpr std::string_view kLang =
      "   # desktop UI language; empty/auto = browser/OS auto-detect";
  std::string lang = c.DesktopLanguage();
  d.line(lang.empty() ? fmt::format("# language = \"zh\"{}", kLang)
                      : fmt::format("language = {}{}", q(lang), kLang));
  d.line(fmt::format("theme = {}   # desktop only: auto|dark|light", q(c.DesktopTheme())));
  std::string style = c.DesktopThemeStyle();
  d.line(style.empty() ? std::string(kThemeStyleExample)
                       : fmt::format("theme_style = {}   # desktop accent palette", q(style)));
  d.line(
      fmt::format("close_behavior = {}   # desktop: quit|background when the window close "
                  "button is clicked",
                  q(c.DesktopCloseBehavior())));
  d.line(fmt::format("check_updates = {}   # desktop: check for new versions on startup",
                     b(c.DesktopCheckUpdates())));
  d.line(
      fmt::format("telemetry = {}   # desktop: anonymous launch ping (install id + version + "
                  "OS); never content",
                  b(c.DesktopTelemetry())));
  d.line(
      fmt::format("metrics = {}   # desktop: opt-in aggregate agent metrics (anonymous "
                  "signal/bucket counts); never content",
                  b(c.DesktopMetrics())));
  // provider_access and display_mode appear only when they hold something; the other desktop keys
  // are always written.
  if (!k.ProviderAccess.empty()) {
    d.line(
        fmt::format("provider_access = {}   # desktop settings: providers shown on Settings > "
                    "Model > Access",
                    renderStringArray(k.ProviderAccess)));
  }
  d.line(
      fmt::format("expand_thinking = {}   # desktop: show reasoning text expanded by default; "
                  "false = collapsed",
                  b(k.ExpandThinking)));
  if (!k.DisplayMode.empty()) {
    d.line(
        fmt::format("display_mode = {}   # accepted for compatibility; unused", q(k.DisplayMode)));
  }
  d.blank();
  const NotificationsConfig& n = c.Notifications;
  d.line("[notifications]");
  d.line(fmt::format("enabled = {}   # system notifications for CLI chat/run; default off",
                     b(n.Enabled)));
  d.line(fmt::format("turn_done = {}   # notify when a turn finishes", b(n.TurnDone)));
  d.line(fmt::format("approval_request = {}   # notify when a tool approval is waiting",
                     b(n.ApprovalRequest)));
  d.line(fmt::format("ask_request = {}   # notify when a question is waiting", b(n.AskRequest)));
  d.blank();
}

// Its given keys sit two levels down, under network then proxy, and its baseline is the nested
// Network.Proxy member.
void proxyTable(Doc& d, const Ctx& x) {
  const NetworkProxyConfig& p = x.c.Network.Proxy;
  TableWriter<NetworkProxyConfig> t(d, p, x.base() ? &x.base()->Network.Proxy : nullptr,
                                    subTree(subTree(x.given(), "network"), "proxy"));
  d.line("[network.proxy]");
  // An empty type means HTTP to the proxy client; say so rather than write another type.
  t.key(&NetworkProxyConfig::Type, "type", !p.Type.empty(),
        fmt::format("type = {}   # http|https|socks5|socks5h", q(p.Type)),
        "# type = \"http\"   # http|https|socks5|socks5h; empty = http");
  t.key(&NetworkProxyConfig::Server, "server", !p.Server.empty(), "server = " + q(p.Server),
        "# server = \"127.0.0.1\"");
  // A port of 0 or less counts as unset and renders the 7890 example.
  t.key(&NetworkProxyConfig::Port, "port", p.Port > 0, fmt::format("port = {}", p.Port),
        "# port = 7890");
  t.key(&NetworkProxyConfig::Username, "username", !p.Username.empty(),
        "username = " + q(p.Username), "# username = \"\"");
  t.key(&NetworkProxyConfig::Password, "password", !p.Password.empty(),
        fmt::format("password = {}   # supports ${{VAR}} expansion", q(p.Password)),
        "# password = \"${TARNWICK_PROXY_PASSWORD}\"   # optional; supports ${VAR} expansion");
  d.blank();
}

// [network] and [network.proxy] go into the same Doc, so in a filtered project save a written key
// in either table keeps both tables.
void networkPart(Doc& d, const Ctx& x) {
  const NetworkConfig& n = x.c.Network;
  auto t = x.table(d, &Config::Network, "network");
  d.line("[network]");
  // proxy_mode shows NetworkProxyMode()'s value and has no example, so a filtered render that
  // skips it writes it commented out.
  t.key(&NetworkConfig::ProxyMode, "proxy_mode",
        fmt::format("proxy_mode = {}   # auto|env|custom|off; auto currently uses env proxy",
                    q(x.c.NetworkProxyMode())));
  t.key(&NetworkConfig::ProxyURL, "proxy_url", !n.ProxyURL.empty(),
        fmt::format("proxy_url  = {}   # custom override, e.g. socks5://127.0.0.1:7890",
                    q(n.ProxyURL)),
        "# proxy_url  = \"socks5://127.0.0.1:7890\"   # optional custom override");
  t.key(&NetworkConfig::NoProxy, "no_proxy", !n.NoProxy.empty(),
        fmt::format("no_proxy   = {}   # honored for proxy_mode = \"custom\"", q(n.NoProxy)),
        "# no_proxy   = \"localhost,127.0.0.1,.local\"   # honored for proxy_mode = \"custom\"");
  d.blank();
  proxyTable(d, x);
}

// The full scope always writes the prompt. Other scopes write it only when it is non-blank and
// differs from the built-in text; otherwise the omit example appears.
bool shouldRenderSystemPrompt(const Ctx& x) {
  if (x.scope == Scope::kFull) return true;
  const std::string& p = x.c.Agent.SystemPrompt;
  return !base::TrimSpace(p).empty() && p != BuiltinSystemPrompt();
}

// A map-valued key: in a filtered render it is written when entries are left to write.
void mapKey(TableWriter<AgentConfig>& t, const StringMap& m, std::string_view name,
            std::string_view comment, std::string_view example) {
  // There is no baseline comparison here. A filtered render writes the map when it has entries or
  // the file gave the key, so a non-empty map is written even if unchanged. A map emptied in the
  // session that the file never had becomes the example.
  bool written = !t.filtered() || !m.empty() || t.gave(name);
  t.put(written, !m.empty(), fmt::format("{} = {}   # {}", name, renderStringMap(m), comment),
        example);
}

void agentPart(Doc& d, const Ctx& x) {
  const AgentConfig& a = x.c.Agent;
  auto t = x.table(d, &Config::Agent, "agent");
  d.line("[agent]");
  // A filtered render uses the usual baseline test; a plain one uses the scope test above.
  bool prompt = t.filtered() ? t.written(&AgentConfig::SystemPrompt, "system_prompt")
                             : shouldRenderSystemPrompt(x);
  // prompt serves as both the written and the set flag, so every false case falls to the example
  // and the multi-line value is never commented out.
  t.put(prompt, prompt, "system_prompt = \"\"\"\n" + tomlMultiline(a.SystemPrompt) + "\"\"\"",
        "# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version");
  t.key(&AgentConfig::SystemPromptFile, "system_prompt_file", !a.SystemPromptFile.empty(),
        "system_prompt_file = " + q(a.SystemPromptFile),
        "# system_prompt_file = \"prompts/system.md\"   # overrides system_prompt when set");
  t.key(&AgentConfig::MaxSteps, "max_steps",
        fmt::format("max_steps         = {}   # executor tool-call rounds; 0 = no limit",
                    a.MaxSteps));
  t.key(&AgentConfig::PlannerMaxSteps, "planner_max_steps",
        fmt::format("planner_max_steps = {}   # planner read-only tool-call rounds; 0 = no limit",
                    a.PlannerMaxSteps));
  t.key(&AgentConfig::Temperature, "temperature",
        "temperature       = " + formatFloat(a.Temperature));
  // "on" and "ask" both render as "on", and any other value as "off".
  std::string plan = normalizeLower(a.AutoPlan);
  t.key(&AgentConfig::AutoPlan, "auto_plan",
        fmt::format("auto_plan   = {}   # off|on; off keeps plan mode manual",
                    q(plan == "on" || plan == "ask" ? "on" : "off")));
  t.key(&AgentConfig::AutoPlanClassifier, "auto_plan_classifier", !a.AutoPlanClassifier.empty(),
        fmt::format("auto_plan_classifier = {}   # optional provider/model for borderline "
                    "auto-plan decisions",
                    q(a.AutoPlanClassifier)),
        "# auto_plan_classifier = \"zelk/qwen/qwen3.6-35b\"   # optional; only used for "
        "borderline tasks");
  t.key(&AgentConfig::SoftCompactRatio, "soft_compact_ratio",
        fmt::format("soft_compact_ratio  = {}   # notice only; keeps cache-first prefix intact",
                    formatFloat(a.SoftCompactRatio)));
  t.key(&AgentConfig::CompactRatio, "compact_ratio",
        fmt::format("compact_ratio       = {}   # try compacting when prompt reaches this fraction",
                    formatFloat(a.CompactRatio)));
  t.key(&AgentConfig::CompactForceRatio, "compact_force_ratio",
        fmt::format("compact_force_ratio = {}   # force compacting at this high-water mark",
                    formatFloat(a.CompactForceRatio)));
  t.key(&AgentConfig::PlannerModel, "planner_model", !a.PlannerModel.empty(),
        fmt::format("planner_model = {}   # low-frequency planner (two-model collaboration)",
                    q(a.PlannerModel)),
        "# planner_model = \"Zelk-token-plan\"   # optional: enable two-model collaboration");
  t.key(&AgentConfig::SubagentModel, "subagent_model", !a.SubagentModel.empty(),
        fmt::format("subagent_model = {}   # default model for runAs=subagent skills",
                    q(a.SubagentModel)),
        "# subagent_model = \"zelk/openai/gpt-oss-120b\"   # optional default for runAs=subagent "
        "skills");
  mapKey(t, a.SubagentModels, "subagent_models", "per-skill overrides",
         "# subagent_models = { review = \"zelk/openai/gpt-oss-120b\", security_review = "
         "\"zelk/openai/gpt-oss-120b\" }   # per-skill overrides");
  t.key(&AgentConfig::SubagentEffort, "subagent_effort", !a.SubagentEffort.empty(),
        fmt::format("subagent_effort = {}   # default effort for subagent entry points",
                    q(a.SubagentEffort)),
        "# subagent_effort = \"high\"   # optional default effort for subagents");
  mapKey(t, a.SubagentEfforts, "subagent_efforts", "per-tool/skill effort overrides",
         "# subagent_efforts = { review = \"max\", task = \"high\" }   # per-tool/skill effort "
         "overrides");
  t.key(&AgentConfig::OutputStyle, "output_style", !a.OutputStyle.empty(),
        fmt::format("output_style = {}   # persona/tone folded into the prompt", q(a.OutputStyle)),
        "# output_style = \"explanatory\"   # explanatory | learning | concise | custom; empty = "
        "default");
  d.blank();
}

// Written whole, outside any writer: when render includes providers, every provider appears with
// all its set fields, filtered or not.
void providerTable(Doc& d, const ProviderEntry& p) {
  d.line("[[providers]]");
  d.line("name        = " + q(p.Name));
  d.line("kind        = " + q(p.Kind));
  d.line("base_url    = " + q(p.BaseURL));
  // A Models list wins: model is then left out, and default is written only beside models.
  if (!p.Models.empty()) {
    d.line("models      = " + renderStringArray(p.Models));
    if (!p.Default.empty()) d.line("default     = " + q(p.Default));
  } else if (!p.Model.empty()) {
    d.line("model       = " + q(p.Model));
  }
  if (!p.ModelsURL.empty()) {
    d.line(fmt::format("models_url  = {}   # auto-fetch models from this URL on startup",
                       q(p.ModelsURL)));
  }
  d.line("api_key_env = " + q(p.APIKeyEnv));
  if (!p.BalanceURL.empty()) {
    d.line(
        fmt::format("balance_url = {}   # optional; wallet-balance endpoint shown in the "
                    "status bar",
                    q(p.BalanceURL)));
  }
  // Optional keys appear only when set: context_window above zero, price when present, no_proxy
  // only when true.
  if (p.ContextWindow > 0) {
    d.line(fmt::format("context_window = {}   # tokens; compaction triggers near this limit",
                       p.ContextWindow));
  }
  if (p.Price) {
    d.line(
        fmt::format("price       = {{ cache_hit = {}, input = {}, output = {}, currency = {} "
                    "}}   # per 1M tokens",
                    formatPrice(p.Price->CacheHit), formatPrice(p.Price->Input),
                    formatPrice(p.Price->Output), q(p.Price->Symbol())));
  }
  if (!p.Thinking.empty()) d.line("thinking    = " + q(p.Thinking));
  if (!p.Effort.empty()) d.line("effort      = " + q(p.Effort));
  if (!p.ReasoningProtocol.empty()) {
    d.line(
        fmt::format("reasoning_protocol = {}   # auto|Zelk|openai|none; Zelk models typically "
                    "use Zelk protocol or none; overrides model/endpoint reasoning detection",
                    q(p.ReasoningProtocol)));
  }
  if (!p.SupportedEfforts.empty()) {
    d.line(
        fmt::format("supported_efforts = {}   # custom /effort levels exposed by this "
                    "provider; overrides the built-in Kind/BaseURL default",
                    renderStringArray(p.SupportedEfforts)));
  }
  if (!p.DefaultEffort.empty()) {
    d.line(
        fmt::format("default_effort    = {}   # used when /effort is auto or unset; must be "
                    "one of supported_efforts",
                    q(p.DefaultEffort)));
  }
  if (p.NoProxy) d.line("no_proxy    = true   # reach this base_url directly, never via the proxy");
  d.blank();
}

void toolsPart(Doc& d, const Ctx& x) {
  const ToolsConfig& k = x.c.Tools;
  auto t = x.table(d, &Config::Tools, "tools");
  d.line("[tools]");
  // An empty list renders as enabled = [] with a note rather than as an example, so this key
  // always has a value line.
  t.key(&ToolsConfig::Enabled, "enabled",
        k.Enabled.empty() ? std::string("enabled = []   # empty = all built-in tools")
                          : "enabled = " + renderStringArray(k.Enabled));
  t.key(&ToolsConfig::BashTimeoutSeconds, "bash_timeout_seconds",
        fmt::format("bash_timeout_seconds = {}   # foreground safety cap; set 0 for no tool-local "
                    "cap",
                    x.c.BashTimeoutSeconds()));
  d.blank();

  // The search engine has no place in the layout; written as its own table when set.
  const SearchConfig& s = k.Search;
  const KeyTree* given = subTree(subTree(x.given(), "tools"), "search");
  // Rendered into a scratch Doc so the whole table can still be dropped afterwards.
  Doc sub;
  TableWriter<SearchConfig> st(sub, s, x.base() ? &x.base()->Tools.Search : nullptr, given);
  sub.line("[tools.search]");
  st.key(&SearchConfig::Engine, "engine",
         fmt::format("engine = {}   # rg|native; empty = ripgrep when found", q(s.Engine)));
  st.key(&SearchConfig::RgPath, "rg_path",
         fmt::format("rg_path = {}   # path of the ripgrep program", q(s.RgPath)));
  sub.blank();
  // A filtered render keeps the table when any of its keys was written. Otherwise, in every scope,
  // it is kept when it differs from a default-constructed SearchConfig.
  if (st.filtered() ? sub.wrote : !(s == SearchConfig{})) {
    d.text += sub.text;
    d.wrote = true;
  }
}

void codegraphPart(Doc& d, const Ctx& x) {
  const CodegraphConfig& k = x.c.Codegraph;
  auto t = x.table(d, &Config::Codegraph, "codegraph");
  d.line("[codegraph]");
  t.key(&CodegraphConfig::Enabled, "enabled",
        fmt::format("enabled      = {}   # built-in MCP server; off by default for first-run "
                    "sessions",
                    b(k.Enabled)));
  t.key(&CodegraphConfig::AutoInstall, "auto_install",
        fmt::format("auto_install = {}   # fetch the runtime when CodeGraph is enabled but missing",
                    b(k.AutoInstall)));
  // An empty path counts as unset.
  t.key(&CodegraphConfig::Path, "path", !k.Path.empty(),
        fmt::format("path         = {}   # optional launcher override", q(k.Path)),
        "# path       = \"\"   # empty = cache, then PATH, then a bundle beside tarnwick");
  d.blank();
}

// Not filtered. With no servers a commented gopls example is written; otherwise each server is
// written in sorted name order, its name made a key through renderTOMLKeyPart, with only its
// non-empty fields.
void lspServers(Doc& d, const std::map<std::string, LSPServer>& servers) {
  if (servers.empty()) {
    d.line("# [lsp.servers.go]");
    d.line("# command = \"gopls\"");
    d.line("# args = []");
    d.line("# extensions = [\".go\"]");
    d.blank();
    return;
  }
  d.blank();
  for (const auto& [name, s] : servers) {
    d.line("[lsp.servers." + renderTOMLKeyPart(name) + "]");
    if (!s.Command.empty()) d.line("command = " + q(s.Command));
    if (!s.Args.empty()) d.line("args = " + renderStringArray(s.Args));
    if (!s.Env.empty()) d.line("env = " + renderStringMap(s.Env));
    if (!s.LanguageID.empty()) d.line("language_id = " + q(s.LanguageID));
    if (!s.Extensions.empty()) d.line("extensions = " + renderStringArray(s.Extensions));
    if (!s.InstallHint.empty()) d.line("install_hint = " + q(s.InstallHint));
    d.blank();
  }
}

// Shared by lspPart and renderLSPConfig, so both write the same enabled line.
std::string lspEnabledLine(bool enabled) {
  return fmt::format("enabled = {}   # language server tools; servers launch lazily when used",
                     b(enabled));
}

void lspPart(Doc& d, const Ctx& x) {
  auto t = x.table(d, &Config::LSP, "lsp");
  d.line("[lsp]");
  t.key(&LSPConfig::Enabled, "enabled", lspEnabledLine(x.c.LSP.Enabled));
  lspServers(d, x.c.LSP.Servers);
}

void skillsPart(Doc& d, const Ctx& x) {
  const SkillsConfig& k = x.c.Skills;
  auto t = x.table(d, &Config::Skills, "skills");
  d.line("[skills]");
  t.key(&SkillsConfig::Paths, "paths", !k.Paths.empty(),
        fmt::format("paths = {}   # extra custom skill roots", renderStringArray(k.Paths)),
        "# paths = [\"~/my-skills\", \"../shared/skills\"]   # extra custom skill roots");
  t.key(&SkillsConfig::ExcludedPaths, "excluded_paths", !k.ExcludedPaths.empty(),
        fmt::format("excluded_paths = {}   # skill roots hidden from discovery",
                    renderStringArray(k.ExcludedPaths)),
        "# excluded_paths = [\"~/.agents/skills\"]   # hide convention roots without deleting "
        "folders");
  // 0 stays 0 and counts as unset; any other depth is clamped to 1..5, so 9 renders as 5 and -2 as
  // 1. The filter compares the raw MaxDepth, not the clamped value.
  int64_t depth = k.MaxDepth == 0 ? 0 : std::clamp<int64_t>(k.MaxDepth, 1, 5);
  t.key(&SkillsConfig::MaxDepth, "max_depth", depth != 0,
        fmt::format("max_depth = {}   # nested scan depth; default 3, set 1 for legacy root-only "
                    "discovery",
                    depth),
        "# max_depth = 3   # nested scan depth; set 1 for legacy root-only discovery");
  // Taken from DisabledSkillNames() rather than from the raw field.
  std::vector<std::string> disabled = x.c.DisabledSkillNames();
  t.key(&SkillsConfig::DisabledSkills, "disabled_skills", !disabled.empty(),
        fmt::format("disabled_skills = {}   # hidden from the prompt, slash invocation, and skill "
                    "tools",
                    renderStringArray(disabled)),
        "# disabled_skills = [\"review\"]   # hide noisy or unwanted skills");
  d.blank();
}

// The value line is built even for an empty list, but an empty list counts as unset, so a plain
// render shows the example prefixed with "# name = ".
void ruleList(TableWriter<PermissionsConfig>& t, std::vector<std::string> PermissionsConfig::*field,
              const PermissionsConfig& p, std::string_view name, std::string_view example) {
  const std::vector<std::string>& rules = p.*field;
  std::string line = fmt::format("{} = {}", name, renderStringArray(rules));
  t.put(t.written(field, name), !rules.empty(), line, fmt::format("# {} = {}", name, example));
}

void permissionsPart(Doc& d, const Ctx& x) {
  const PermissionsConfig& p = x.c.Permissions;
  auto t = x.table(d, &Config::Permissions, "permissions");
  d.line("[permissions]");
  d.line("# Per-call gating. mode = writer fallback when no rule matches: ask|allow|deny.");
  d.line("# Readers always default to allow. Precedence: deny > ask > allow > fallback.");
  d.line("# Rules are \"Tool\" or \"Tool(specifier)\"; e.g. Bash(go test:*), Edit(src/**).");
  // An empty mode renders as "ask".
  t.key(&PermissionsConfig::Mode, "mode", "mode  = " + q(p.Mode.empty() ? "ask" : p.Mode));
  ruleList(t, &PermissionsConfig::Deny, p, "deny",
           "[\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode");
  ruleList(t, &PermissionsConfig::Allow, p, "allow",
           "[\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted");
  ruleList(t, &PermissionsConfig::Ask, p, "ask",
           "[\"Edit(src/**)\"]   # force a prompt even if otherwise allowed");
  d.blank();
}

void sandboxPart(Doc& d, const Ctx& x) {
  const SandboxConfig& s = x.c.Sandbox;
  auto t = x.table(d, &Config::Sandbox, "sandbox");
  d.line("[sandbox]");
  d.line("# Confine tool blast radius. File-writers (write_file/edit_file/multi_edit)");
  d.line("# may only write under workspace_root (empty = current dir) + allow_write.");
  d.line("# bash = \"enforce\" (default) jails each command in an OS sandbox (macOS now;");
  d.line("# graceful fallback elsewhere); \"off\" disables it. network allows egress.");
  t.key(&SandboxConfig::WorkspaceRoot, "workspace_root", !s.WorkspaceRoot.empty(),
        "workspace_root = " + q(s.WorkspaceRoot),
        "# workspace_root = \"\"            # default: current working directory");
  t.key(&SandboxConfig::AllowWrite, "allow_write", !s.AllowWrite.empty(),
        "allow_write = " + renderStringArray(s.AllowWrite),
        "# allow_write = [\"/tmp\"]          # extra dirs writers may also modify");
  // bash shows BashMode()'s value. bash and network have no example, so a filtered render that
  // skips them writes their value lines commented out.
  t.key(&SandboxConfig::Bash, "bash", "bash    = " + q(x.c.BashMode()));
  t.key(&SandboxConfig::Network, "network", "network = " + b(s.Network));
  d.blank();
}

void statuslinePart(Doc& d, const Ctx& x) {
  const StatuslineConfig& s = x.c.Statusline;
  auto t = x.table(d, &Config::Statusline, "statusline");
  d.line("[statusline]");
  d.line("# A custom status line: a command whose first stdout line replaces the built-in");
  d.line(
      "# data row. It receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on "
      "stdin.");
  t.key(&StatuslineConfig::Command, "command", !s.Command.empty(), "command = " + q(s.Command),
        "# command = \"my-statusline.sh\"");
  d.blank();
}

// Each connection is written whole with a blank line before it; credential appears only when
// renderBotCredential returns text.
void connectionTable(Doc& d, const BotConnectionConfig& c) {
  d.blank();
  d.line("[[bot.connections]]");
  d.line("id = " + q(c.ID));
  d.line("provider = " + q(c.Provider));
  d.line("domain = " + q(c.Domain));
  d.line("label = " + q(c.Label));
  d.line("enabled = " + b(c.Enabled));
  d.line("status = " + q(c.Status));
  if (!c.Model.empty()) d.line("model = " + q(c.Model));
  if (!c.WorkspaceRoot.empty()) d.line("workspace_root = " + q(c.WorkspaceRoot));
  if (!c.LastError.empty()) d.line("last_error = " + q(c.LastError));
  if (!c.CreatedAt.empty()) d.line("created_at = " + q(c.CreatedAt));
  if (!c.UpdatedAt.empty()) d.line("updated_at = " + q(c.UpdatedAt));
  if (std::string cred = renderBotCredential(c.Credential); !cred.empty()) {
    d.line("credential = " + cred);
  }
  if (!c.SessionMappings.empty()) {
    d.line("session_mappings = " + renderBotSessionMappings(c.SessionMappings));
  }
}

// Builds a writer for one bot sub-table: the given keys under bot then key, and the matching
// member of the baseline's Bot.
template <class S>
TableWriter<S> botTable(Doc& d, const Ctx& x, S BotConfig::*field, std::string_view key) {
  const Config* base = x.base();
  return TableWriter<S>(d, x.c.Bot.*field, base ? &(base->Bot.*field) : nullptr,
                        subTree(subTree(x.given(), "bot"), key));
}

void botAllowlist(Doc& d, const Ctx& x) {
  const BotAllowlist& a = x.c.Bot.Allowlist;
  auto t = botTable(d, x, &BotConfig::Allowlist, "allowlist");
  d.blank();
  d.line("[bot.allowlist]");
  t.key(&BotAllowlist::Enabled, "enabled", "enabled = " + b(a.Enabled));
  t.key(&BotAllowlist::AllowAll, "allow_all", "allow_all = " + b(a.AllowAll));
  // The six user and group lists always have value lines, so a filtered render writes unwritten
  // ones commented out.
  auto list = [&](std::vector<std::string> BotAllowlist::*f, std::string_view name) {
    t.key(f, name, fmt::format("{} = {}", name, renderStringArray(a.*f)));
  };
  list(&BotAllowlist::QQUsers, "qq_users");
  list(&BotAllowlist::FeishuUsers, "feishu_users");
  list(&BotAllowlist::WeixinUsers, "weixin_users");
  list(&BotAllowlist::QQGroups, "qq_groups");
  list(&BotAllowlist::FeishuGroups, "feishu_groups");
  list(&BotAllowlist::WeixinGroups, "weixin_groups");
}

// Each channel table gets its own writer, and none of its keys has an example.
void botChannels(Doc& d, const Ctx& x) {
  const BotConfig& k = x.c.Bot;
  auto qq = botTable(d, x, &BotConfig::QQ, "qq");
  d.blank();
  d.line("[bot.qq]");
  qq.key(&QQBotConfig::Enabled, "enabled", "enabled = " + b(k.QQ.Enabled));
  qq.key(&QQBotConfig::AppID, "app_id", "app_id = " + q(k.QQ.AppID));
  qq.key(&QQBotConfig::AppSecretEnv, "app_secret_env", "app_secret_env = " + q(k.QQ.AppSecretEnv));
  const FeishuBotConfig& f = k.Feishu;
  auto fs = botTable(d, x, &BotConfig::Feishu, "feishu");
  d.blank();
  d.line("[bot.feishu]");
  fs.key(&FeishuBotConfig::Enabled, "enabled", "enabled = " + b(f.Enabled));
  fs.key(&FeishuBotConfig::AppID, "app_id", "app_id = " + q(f.AppID));
  fs.key(&FeishuBotConfig::Domain, "domain", "domain = " + q(f.Domain));
  fs.key(&FeishuBotConfig::AppSecretEnv, "app_secret_env", "app_secret_env = " + q(f.AppSecretEnv));
  fs.key(&FeishuBotConfig::VerificationToken, "verification_token",
         "verification_token = " + q(f.VerificationToken));
  fs.key(&FeishuBotConfig::Mode, "mode", "mode = " + q(f.Mode));
  fs.key(&FeishuBotConfig::WebhookPort, "webhook_port",
         fmt::format("webhook_port = {}", f.WebhookPort));
  fs.key(&FeishuBotConfig::RequireMention, "require_mention",
         "require_mention = " + b(f.RequireMention));
  const WeixinBotConfig& w = k.Weixin;
  auto wx = botTable(d, x, &BotConfig::Weixin, "weixin");
  d.blank();
  d.line("[bot.weixin]");
  wx.key(&WeixinBotConfig::Enabled, "enabled", "enabled = " + b(w.Enabled));
  wx.key(&WeixinBotConfig::AccountID, "account_id", "account_id = " + q(w.AccountID));
  wx.key(&WeixinBotConfig::TokenEnv, "token_env", "token_env = " + q(w.TokenEnv));
  wx.key(&WeixinBotConfig::APIBase, "api_base", "api_base = " + q(w.APIBase));
}

void botPart(Doc& d, const Ctx& x) {
  const BotConfig& k = x.c.Bot;
  // The [bot] keys compare against the baseline's Bot, while botAllowlist and botChannels give
  // each sub-table its own writer.
  TableWriter<BotConfig> t(d, k, x.base() ? &x.base()->Bot : nullptr, subTree(x.given(), "bot"));
  d.line("# Bot gateway: multi-channel IM bot for QQ, Feishu/Lark, and WeChat.");
  d.line("[bot]");
  t.key(&BotConfig::Enabled, "enabled", "enabled = " + b(k.Enabled));
  t.key(&BotConfig::Model, "model", !k.Model.empty(), "model = " + q(k.Model),
        "# model = \"\"   # empty = default_model");
  t.key(&BotConfig::MaxSteps, "max_steps", fmt::format("max_steps = {}", k.MaxSteps));
  t.key(&BotConfig::DebounceMs, "debounce_ms", fmt::format("debounce_ms = {}", k.DebounceMs));
  botAllowlist(d, x);
  botChannels(d, x);
  // Connections are written in plain renders; in a traced project save they are written only when
  // the view asks for them, and a non-empty list then marks the part written so that optionalPart
  // keeps it.
  if (!x.view || x.view->connections) {
    for (const BotConnectionConfig& c : k.Connections) connectionTable(d, c);
    if (x.view && !k.Connections.empty()) d.wrote = true;
  }
  d.blank();
}

// Not filtered: every plugin is written with its set fields, auto_start only when it holds a
// value; with no plugins, two commented examples follow.
void pluginsPart(Doc& d, const std::vector<PluginEntry>& plugins) {
  d.line("# External MCP servers. type: \"stdio\" (default, a subprocess) | \"http\" | \"sse\".");
  d.line(
      "# ${VAR} / ${VAR:-default} are expanded from the environment in "
      "command/args/env/url/headers.");
  for (const PluginEntry& p : plugins) {
    d.blank();
    d.line("[[plugins]]");
    d.line("name    = " + q(p.Name));
    if (!p.Type.empty()) d.line("type    = " + q(p.Type));
    if (!p.Command.empty()) d.line("command = " + q(p.Command));
    if (!p.Args.empty()) d.line("args    = " + renderStringArray(p.Args));
    if (!p.URL.empty()) d.line("url     = " + q(p.URL));
    if (!p.Headers.empty()) d.line("headers = " + renderStringMap(p.Headers));
    if (!p.Env.empty()) d.line("env     = " + renderStringMap(p.Env));
    if (p.AutoStart) d.line("auto_start = " + b(*p.AutoStart));
  }
  if (!plugins.empty()) return;
  d.line("# [[plugins]]");
  d.line("# name    = \"example\"");
  d.line("# command = \"tarnwick-plugin-example\"");
  d.line("# [[plugins]]                                  # a remote server over Streamable HTTP");
  d.line("# name    = \"stripe\"");
  d.line("# type    = \"http\"");
  d.line("# url     = \"https://mcp.example.com/mcp\"");
  d.line("# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }");
}

// An optional part of scope project: in a filtered render it appears when one of its keys
// is written; otherwise when the record's section differs from the defaults.
template <class F>
void optionalPart(Doc& d, const Ctx& x, bool differs, F&& render) {
  // The user and full scopes always include the part.
  if (x.scope != Scope::kProject) {
    render(d);
    return;
  }
  // A plain project render includes the part only when its section differs from the defaults.
  if (!x.view) {
    if (differs) render(d);
    return;
  }
  // A traced project save renders into a scratch Doc and keeps the text only if a key in it was
  // written.
  Doc sub;
  render(sub);
  if (sub.wrote) d.text += sub.text;
}

// Scope project writes these parts of a fresh record only when they differ from the defaults.
bool shouldRenderUI(const Config& c, const Config& ref) { return !(c.UI == ref.UI); }
bool shouldRenderNetwork(const Config& c, const Config& ref) { return !(c.Network == ref.Network); }
// Compares the whole provider list, so a change to any field of any provider counts.
bool shouldRenderProviders(const Config& c, const Config& ref) {
  return !(c.Providers == ref.Providers);
}
bool shouldRenderBot(const Config& c, const Config& ref) { return !(c.Bot == ref.Bot); }

// Parts follow file order. The header and the agent, tools, codegraph, lsp, skills, permissions,
// sandbox, statusline and plugins parts are written in every scope; the desktop part only outside
// the project scope.
std::string render(const Ctx& x) {
  Doc d;
  const Config& c = x.c;
  header(d);
  topLevel(d, x);
  optionalPart(d, x, shouldRenderUI(c, x.ref), [&](Doc& s) { uiPart(s, x); });
  if (x.scope != Scope::kProject) desktopPart(d, c);
  optionalPart(d, x, shouldRenderNetwork(c, x.ref), [&](Doc& s) { networkPart(s, x); });
  agentPart(d, x);
  // A traced save follows the view's providers flag. Otherwise providers appear outside the
  // project scope, or inside it when they differ from the defaults.
  bool providers =
      x.view ? x.view->providers : x.scope != Scope::kProject || shouldRenderProviders(c, x.ref);
  if (providers) {
    for (const ProviderEntry& p : c.Providers) providerTable(d, p);
  }
  toolsPart(d, x);
  codegraphPart(d, x);
  lspPart(d, x);
  skillsPart(d, x);
  permissionsPart(d, x);
  sandboxPart(d, x);
  statuslinePart(d, x);
  optionalPart(d, x, shouldRenderBot(c, x.ref), [&](Doc& s) { botPart(s, x); });
  pluginsPart(d, c.Plugins);
  return std::move(d.text);
}

}  // namespace

// A null cfg renders the defaults. No view is attached, so the render is unfiltered; ref and the
// Ctx's references stay valid until render returns.
std::string RenderTOMLForScope(const Config* cfg, std::string_view scope) {
  Config ref = Default();
  return render(Ctx{parseScope(scope), cfg ? *cfg : ref, ref});
}

// The filtered path: the view supplies the record, the baseline, the given keys and the providers
// and connections flags.
std::string renderProjectFile(const ProjectFileView& view) {
  Config ref = Default();
  return render(Ctx{Scope::kProject, view.record, ref, &view});
}

// Appends a standalone, unfiltered [lsp] block to doc, with the same enabled and server lines that
// lspPart writes.
void renderLSPConfig(std::string& doc, bool enabled,
                     const std::map<std::string, LSPServer>& servers) {
  Doc d;
  d.line("[lsp]");
  d.line(lspEnabledLine(enabled));
  lspServers(d, servers);
  doc += d.text;
}

}  // namespace tarnwick::config
