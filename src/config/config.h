// The configuration record: every setting of config.toml and tarnwick.toml in one plain
// value, with the built-in defaults and the accessors that read it.
//
// Field names follow the settings; the TOML key of each field is noted beside it. Types:
// std::string for text, bool, int64_t for integers, double for numbers, std::optional for
// the few values whose absence is distinct from false or 0 (check_updates, telemetry,
// metrics, auto_start, bash_timeout_seconds, price), std::vector<std::string> for lists
// (absent and empty both mean no entries) and std::map for tables with free keys.
//
// A Config is owned by whoever loaded it: it is never shared between threads, and callers
// that need current settings load them again. Every record compares with ==, so that a
// renderer can ask whether a section differs from the defaults.
//
// Files of this package by concern:
//   config.h / defaults.cpp          the record, Default() and the official preset
//   accessors.h / accessors.cpp      normalising readers of the record
//   models.h / models.cpp            model lists, model references, Validate, system prompt
//   effort.h / effort.cpp            reasoning effort and protocol of a provider entry
//   plugin_cmdline.h / .cpp          splitting a pasted MCP command line
//   load*.cpp, paths.*, dotenv.*, mcp_json.*, trust.*   finding, layering and gating files
//   trace.h / trace.cpp              what a load read, for saving a record back
//   setters.h / setters.cpp          validated changes to a record
//   render.h / render*.cpp           the commented TOML text of a record
//   save.h / save*.cpp               writing a record back to its file
//   models_fetch.h / .cpp            a provider's model list from the service
//   migrate.h / migrate.cpp          one-time migration of legacy settings, credentials file
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netclient/netclient.h"
#include "provider/message.h"

namespace tarnwick::config {

/// Map of text to text (a TOML inline table or sub-table whose keys are free).
using StringMap = std::map<std::string, std::string>;

/// [ui]: appearance of the terminal front end.
struct UIConfig {
  std::string Theme = "auto";  // theme: "auto", "dark" or "light"
  std::string ThemeStyle;      // theme_style: one of the twelve palette names, or empty
  std::string ShortcutLayout;  // shortcut_layout: "classic" or "desktop"
  std::string CloseBehavior;   // close_behavior: legacy place of desktop.close_behavior
  bool ShowReasoning = false;  // show_reasoning

  bool operator==(const UIConfig&) const = default;
};

/// [desktop]: settings a desktop/web front end keeps in the user file.
struct DesktopConfig {
  std::string Language;                     // language: "en", "zh", else automatic
  std::string Theme;                        // theme: "auto", "dark", anything else "light"
  std::string ThemeStyle;                   // theme_style
  std::string CloseBehavior;                // close_behavior: "quit" or "background"
  std::string DisplayMode;                  // display_mode: kept, not interpreted
  std::optional<bool> CheckUpdates;         // check_updates: absent reads as true
  std::optional<bool> Telemetry;            // telemetry: absent reads as true
  std::optional<bool> Metrics;              // metrics: absent reads as false
  std::vector<std::string> ProviderAccess;  // provider_access
  bool ExpandThinking = false;              // expand_thinking

  bool operator==(const DesktopConfig&) const = default;
};

/// [notifications]: desktop notifications of the terminal chat and `run`.
struct NotificationsConfig {
  bool Enabled = false;         // enabled
  bool TurnDone = true;         // turn_done
  bool ApprovalRequest = true;  // approval_request
  bool AskRequest = true;       // ask_request

  bool operator==(const NotificationsConfig&) const = default;
};

/// [agent]: prompt, step limits, planner, sub-agents, automatic plan mode, compaction.
struct AgentConfig {
  std::string SystemPrompt;        // system_prompt: Default() puts the built-in prompt here
  std::string SystemPromptFile;    // system_prompt_file
  int64_t MaxSteps = 0;            // max_steps: 0 means no limit
  int64_t PlannerMaxSteps = 12;    // planner_max_steps: 0 means no limit
  double Temperature = 0;          // temperature
  std::string PlannerModel;        // planner_model
  std::string SubagentModel;       // subagent_model
  StringMap SubagentModels;        // subagent_models: model reference per skill name
  std::string SubagentEffort;      // subagent_effort
  StringMap SubagentEfforts;       // subagent_efforts: effort per tool or skill name
  std::string OutputStyle;         // output_style
  std::string AutoPlan = "off";    // auto_plan: "off" or "on"
  std::string AutoPlanClassifier;  // auto_plan_classifier
  double SoftCompactRatio = 0.5;   // soft_compact_ratio
  double CompactRatio = 0.8;       // compact_ratio
  double CompactForceRatio = 0.9;  // compact_force_ratio

  bool operator==(const AgentConfig&) const = default;
};

/// One [[providers]] table. A table from a file holds exactly the keys it gives.
struct ProviderEntry {
  std::string Name;                           // name: compared exactly
  std::string Kind;                           // kind: "openai" or "anthropic"
  std::string BaseURL;                        // base_url
  std::string Model;                          // model: in a resolved copy, the chosen id
  std::vector<std::string> Models;            // models
  std::string ModelsURL;                      // models_url
  std::string Default;                        // default: the provider's default model id
  std::string APIKeyEnv;                      // api_key_env
  std::string BalanceURL;                     // balance_url
  int64_t ContextWindow = 0;                  // context_window
  std::optional<provider::Pricing> Price;     // price = {cache_hit, input, output, currency}
  std::string Thinking;                       // thinking
  std::string Effort;                         // effort: stored level, empty is automatic
  std::string ReasoningProtocol;              // reasoning_protocol: zelk|openai|none|empty
  std::vector<std::string> SupportedEfforts;  // supported_efforts
  std::string DefaultEffort;                  // default_effort
  bool NoProxy = false;                       // no_proxy

  /// Models when it has entries, else {Model} when Model is not empty, else nothing.
  std::vector<std::string> ModelList() const;
  /// Whether ModelList holds id exactly.
  bool HasModel(std::string_view id) const;
  /// Default when not empty, else the first id of ModelList, else empty.
  std::string DefaultModel() const;
  /// The ids of ModelList that IsLikelyChatModel accepts, in order.
  std::vector<std::string> ChatModelList() const;
  /// The value of the variable APIKeyEnv names; empty when unnamed or unset.
  std::string APIKey() const;
  /// Whether APIKey is not empty.
  bool Configured() const;

  bool operator==(const ProviderEntry&) const = default;
};

/// [tools.search]: the content-search engine.
struct SearchConfig {
  std::string Engine;  // engine: "rg", "native" or empty for automatic
  std::string RgPath;  // rg_path

  bool operator==(const SearchConfig&) const = default;
};

/// [tools]: built-in tool selection and shell time limit.
struct ToolsConfig {
  std::vector<std::string> Enabled;           // enabled: empty means every built-in tool
  std::optional<int64_t> BashTimeoutSeconds;  // bash_timeout_seconds: absent reads as 120
  SearchConfig Search;                        // [tools.search]

  bool operator==(const ToolsConfig&) const = default;
};

/// [permissions]: per-call rules.
struct PermissionsConfig {
  std::string Mode = "ask";        // mode: "ask", "allow" or "deny"
  std::vector<std::string> Allow;  // allow
  std::vector<std::string> Ask;    // ask
  std::vector<std::string> Deny;   // deny

  bool operator==(const PermissionsConfig&) const = default;
};

/// [sandbox]: file-writer confinement and the shell sandbox.
struct SandboxConfig {
  std::string WorkspaceRoot;            // workspace_root: ${VAR} expanded when read
  std::vector<std::string> AllowWrite;  // allow_write: ${VAR} expanded when read
  std::string Bash = "enforce";         // bash: exactly "off" switches the sandbox off
  bool Network = true;                  // network

  bool operator==(const SandboxConfig&) const = default;
};

/// [network.proxy]: a proxy given by parts.
struct NetworkProxyConfig {
  std::string Type;      // type: "http", "https", "socks5" or "socks5h"
  std::string Server;    // server: ${VAR} expanded when read
  int64_t Port = 0;      // port
  std::string Username;  // username: ${VAR} expanded when read
  std::string Password;  // password: ${VAR} expanded when read

  bool operator==(const NetworkProxyConfig&) const = default;
};

/// [network]: HTTP proxy settings.
struct NetworkConfig {
  std::string ProxyMode = "auto";  // proxy_mode: "auto", "env", "custom" or "off"
  std::string ProxyURL;            // proxy_url: ${VAR} expanded when read
  std::string NoProxy;             // no_proxy: ${VAR} expanded when read
  NetworkProxyConfig Proxy;        // [network.proxy]

  bool operator==(const NetworkConfig&) const = default;
};

/// One [[plugins]] table: an MCP server. The texts keep ${VAR} references as written;
/// ExpandedPlugin gives the copy a server is started with.
struct PluginEntry {
  std::string Name;               // name: unique among configured servers
  std::string Type;               // type: ""/"stdio", "http"/"streamable-http"/..., "sse"
  std::string Command;            // command
  std::vector<std::string> Args;  // args
  StringMap Env;                  // env
  std::string URL;                // url
  StringMap Headers;              // headers
  std::optional<bool> AutoStart;  // auto_start: absent or true starts with the session
  std::string Tier;               // tier: legacy, emptied on every load

  /// "eager", "background" or "lazy" from Tier (empty resolves to "background").
  std::string ResolvedTier() const;
  /// True when AutoStart is absent or true.
  bool ShouldAutoStart() const;

  bool operator==(const PluginEntry&) const = default;
};

/// [skills]: skill roots and disabled skills.
struct SkillsConfig {
  std::vector<std::string> Paths;           // paths: ${VAR} expanded when read
  std::vector<std::string> ExcludedPaths;   // excluded_paths: ${VAR} expanded when read
  std::vector<std::string> DisabledSkills;  // disabled_skills
  int64_t MaxDepth = 0;                     // max_depth: 0 reads as 3, clamped to 1..5

  bool operator==(const SkillsConfig&) const = default;
};

/// [codegraph]: the built-in code-graph MCP server.
struct CodegraphConfig {
  bool Enabled = true;      // enabled: false after a load that found no TOML file
  bool AutoInstall = true;  // auto_install
  std::string Path;         // path: launcher override
  std::string Tier;         // tier: legacy, emptied on every load

  /// Enabled.
  bool ShouldAutoStart() const;

  bool operator==(const CodegraphConfig&) const = default;
};

/// [statusline]: a custom status line.
struct StatuslineConfig {
  std::string Command;  // command: its first output line replaces the status line

  bool operator==(const StatuslineConfig&) const = default;
};

/// One [lsp.servers.<name>] table. A table from a file holds exactly the keys it gives.
struct LSPServer {
  std::string Command;                  // command
  std::vector<std::string> Args;        // args
  StringMap Env;                        // env
  std::string LanguageID;               // language_id
  std::vector<std::string> Extensions;  // extensions
  std::string InstallHint;              // install_hint

  bool operator==(const LSPServer&) const = default;
};

/// [lsp]: language servers.
struct LSPConfig {
  bool Enabled = true;                       // enabled
  std::map<std::string, LSPServer> Servers;  // servers: keyed by server name

  bool operator==(const LSPConfig&) const = default;
};

/// [bot.allowlist]: who may talk to the bots.
struct BotAllowlist {
  bool Enabled = true;                    // enabled
  bool AllowAll = false;                  // allow_all
  std::vector<std::string> QQUsers;       // qq_users
  std::vector<std::string> FeishuUsers;   // feishu_users
  std::vector<std::string> WeixinUsers;   // weixin_users
  std::vector<std::string> QQGroups;      // qq_groups
  std::vector<std::string> FeishuGroups;  // feishu_groups
  std::vector<std::string> WeixinGroups;  // weixin_groups

  bool operator==(const BotAllowlist&) const = default;
};

/// [bot.qq]
struct QQBotConfig {
  bool Enabled = false;                            // enabled
  std::string AppID;                               // app_id
  std::string AppSecretEnv = "QQ_BOT_APP_SECRET";  // app_secret_env

  bool operator==(const QQBotConfig&) const = default;
};

/// [bot.feishu]
struct FeishuBotConfig {
  bool Enabled = false;                                // enabled
  std::string Domain = "feishu";                       // domain
  std::string AppID;                                   // app_id
  std::string AppSecretEnv = "FEISHU_BOT_APP_SECRET";  // app_secret_env
  std::string VerificationToken;                       // verification_token
  std::string Mode = "webhook";                        // mode
  int64_t WebhookPort = 8080;                          // webhook_port
  bool RequireMention = true;                          // require_mention

  bool operator==(const FeishuBotConfig&) const = default;
};

/// The default base URL of the WeChat iLink bot interface (a setting).
inline constexpr std::string_view kWeixinAPIBase = "https://ilinkai.weixin.qq.com";

/// [bot.weixin]
struct WeixinBotConfig {
  bool Enabled = false;                       // enabled
  std::string AccountID = "default";          // account_id
  std::string TokenEnv = "WEIXIN_BOT_TOKEN";  // token_env
  std::string APIBase{kWeixinAPIBase};        // api_base

  bool operator==(const WeixinBotConfig&) const = default;
};

/// The credential part of one stored bot connection.
struct BotConnectionCredential {
  std::string AppID;         // app_id
  std::string AppSecretEnv;  // app_secret_env
  std::string AccountID;     // account_id
  std::string TokenEnv;      // token_env

  bool operator==(const BotConnectionCredential&) const = default;
};

/// One chat-to-session mapping of a stored bot connection.
struct BotConnectionSessionMapping {
  std::string RemoteID;       // remote_id
  std::string SessionID;      // session_id
  std::string Scope;          // scope
  std::string WorkspaceRoot;  // workspace_root
  std::string UpdatedAt;      // updated_at

  bool operator==(const BotConnectionSessionMapping&) const = default;
};

/// One [[bot.connections]] table: read and written back, not otherwise used.
struct BotConnectionConfig {
  std::string ID;                                            // id
  std::string Provider;                                      // provider
  std::string Domain;                                        // domain
  std::string Label;                                         // label
  bool Enabled = false;                                      // enabled
  std::string Status;                                        // status
  std::string Model;                                         // model
  std::string WorkspaceRoot;                                 // workspace_root
  BotConnectionCredential Credential;                        // [bot.connections.credential]
  std::vector<BotConnectionSessionMapping> SessionMappings;  // [[bot.connections.session_mappings]]
  std::string LastError;                                     // last_error
  std::string CreatedAt;                                     // created_at
  std::string UpdatedAt;                                     // updated_at

  bool operator==(const BotConnectionConfig&) const = default;
};

/// [bot]: the chat-bot gateway.
struct BotConfig {
  bool Enabled = false;                          // enabled
  std::string Model;                             // model
  int64_t MaxSteps = 25;                         // max_steps
  int64_t DebounceMs = 1500;                     // debounce_ms
  BotAllowlist Allowlist;                        // [bot.allowlist]
  QQBotConfig QQ;                                // [bot.qq]
  FeishuBotConfig Feishu;                        // [bot.feishu]
  WeixinBotConfig Weixin;                        // [bot.weixin]
  std::vector<BotConnectionConfig> Connections;  // [[bot.connections]]

  bool operator==(const BotConfig&) const = default;
};

/// Project settings that the trust gate kept out of an untrusted project's layered record.
/// They are kept as the project's files gave them, so that a save to those files writes
/// them back unchanged; nothing else reads them. An optional is present, and a list or map
/// non-empty, only when the project gave the value and it was held back.
struct HeldBackSettings {
  std::vector<PluginEntry> MCPServers;                       // servers of the root's .mcp.json
  std::vector<PluginEntry> Plugins;                          // [[plugins]] of tarnwick.toml
  std::optional<std::vector<ProviderEntry>> Providers;       // [[providers]] of tarnwick.toml
  std::map<std::string, LSPServer> LSPServers;               // lsp.servers entries
  std::optional<std::string> CodegraphPath;                  // codegraph.path
  std::optional<std::string> StatuslineCommand;              // statusline.command
  std::optional<std::string> SearchRgPath;                   // tools.search.rg_path
  std::optional<std::vector<std::string>> PermissionsAllow;  // permissions.allow
  std::optional<std::string> PermissionsMode;                // a permissions.mode looser than below
  std::optional<std::vector<std::string>> PermissionsAsk;    // the project's own list; the
  std::optional<std::vector<std::string>> PermissionsDeny;   // record holds it appended
  std::optional<std::string> SandboxBash;                    // sandbox.bash = "off"
  std::optional<std::string> SandboxWorkspaceRoot;           // sandbox.workspace_root
  std::optional<std::vector<std::string>> SandboxAllowWrite;  // sandbox.allow_write
  std::optional<bool> SandboxNetwork;                         // sandbox.network = true over false
  std::optional<std::string> BotWeixinAPIBase;  // bot.weixin.api_base: receives the bot token
  std::vector<std::string> DotEnv;  // names the root's .env set that no configuration names

  bool operator==(const HeldBackSettings&) const = default;
};

struct LoadTrace;

/// Where a loaded record's values came from (trace.h): the files read, the keys each gave
/// and the record as loaded, so that a save of a project file writes only what that file
/// gave or what changed since. Empty for a record that was never loaded. Shared and
/// immutable; any two compare equal, since it tells where values came from, not what they
/// are.
struct LoadOrigin {
  std::shared_ptr<const LoadTrace> trace;

  bool operator==(const LoadOrigin&) const { return true; }
};

/// The whole configuration (top-level keys of config.toml / tarnwick.toml).
struct Config {
  int64_t ConfigVersion = 2;             // config_version: written, never interpreted
  std::string DefaultModel = "zelk";     // default_model: model reference
  std::string Language;                  // language: "en", "zh" or empty (automatic)
  UIConfig UI;                           // [ui]
  DesktopConfig Desktop;                 // [desktop]
  NotificationsConfig Notifications;     // [notifications]
  AgentConfig Agent;                     // [agent]
  std::vector<ProviderEntry> Providers;  // [[providers]]: Default() holds the preset alone
  ToolsConfig Tools;                     // [tools]
  PermissionsConfig Permissions;         // [permissions]
  SandboxConfig Sandbox;                 // [sandbox]
  NetworkConfig Network;                 // [network]
  std::vector<PluginEntry> Plugins;      // [[plugins]]
  SkillsConfig Skills;                   // [skills]
  CodegraphConfig Codegraph;             // [codegraph]
  StatuslineConfig Statusline;           // [statusline]
  LSPConfig LSP;                         // [lsp]
  BotConfig Bot;                         // [bot]

  // Not TOML keys: what the trust gate did to an untrusted project's settings.
  /// Notice items of the held-back settings, in notice order (`.mcp.json server "a"`,
  /// `[[plugins]] "b"`, `[[providers]] "p"`, `lsp.servers "cpp"`, `codegraph.path` ...).
  std::vector<std::string> HeldBack;
  /// The held-back values themselves.
  HeldBackSettings HeldBackValues;
  /// The load behind this record (set by LoadForRoot and LoadForEdit).
  LoadOrigin Origin;

  // Accessors (accessors.cpp). Normalised means trimmed and lower-cased.
  std::string UITheme() const;
  std::string UIThemeStyle() const;
  std::string UIShortcutLayout() const;
  std::string DesktopLanguage() const;
  std::string DesktopTheme() const;
  std::string DesktopThemeStyle() const;
  std::string DesktopCloseBehavior() const;
  bool DesktopCheckUpdates() const;
  bool DesktopTelemetry() const;
  bool DesktopMetrics() const;
  std::string BashMode() const;
  int64_t BashTimeoutSeconds() const;
  std::vector<std::string> WriteRootsForRoot(std::string_view root) const;
  std::vector<std::string> WriteRoots() const;
  std::vector<std::string> SkillCustomPaths() const;
  std::vector<std::string> SkillExcludedPaths() const;
  std::vector<std::string> DisabledSkillNames() const;
  bool IsSkillDisabled(std::string_view name) const;
  int64_t SkillMaxDepth() const;
  std::string NetworkProxyMode() const;
  netclient::ProxySpec NetworkProxySpec() const;
  std::vector<std::string> directProxyHosts() const;
  std::vector<PluginEntry> AutoStartPlugins() const;
  /// The first provider named exactly name, inside the record (callers may change it).
  ProviderEntry* Provider(std::string_view name);
  const ProviderEntry* Provider(std::string_view name) const;

  // Model references (models.cpp).
  /// A copy of the provider serving ref with Model set to the chosen id; nothing when the
  /// reference does not resolve.
  std::optional<ProviderEntry> ResolveModel(std::string_view ref) const;
  /// Whether ref resolves to a provider that can be called.
  base::Status Validate(std::string_view ref) const;
  /// Provider names in list order, joined by ", ".
  std::string providerNames() const;
  /// The base system prompt: system_prompt_file, else system_prompt, else the built-in one.
  std::expected<std::string, base::Error> ResolveSystemPrompt() const;

  bool operator==(const Config&) const = default;
};

/// Name, default model and key variable of the official gateway preset.
inline constexpr std::string_view kZelkProviderName = "zelk";
inline constexpr std::string_view kZelkDefaultModel = "qwen/qwen3.6-35b";
inline constexpr std::string_view kZelkAPIKeyEnv = "KORVATH_API_KEY";
/// Path of the gateway's endpoint below its API host.
inline constexpr std::string_view kZelkAPIPath = "/largemodel/zelk/api/v3";

/// The preset's model ids, in order. Read-only: records hold their own copies.
const std::vector<std::string>& ZelkPresetModels();
/// The gateway's endpoint: https:// + the gateway host + kZelkAPIPath.
std::string ZelkBaseURL();
/// A fresh copy of the preset provider "zelk", with its price.
ProviderEntry ZelkPreset();
/// A fresh record with every default and the preset as the only provider.
Config Default();

/// ${VAR} and ${VAR:-default} expanded from the process environment (defined with the
/// loader, which owns the pattern).
std::string ExpandVars(std::string_view text);

}  // namespace tarnwick::config
