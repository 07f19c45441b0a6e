/*
 * Takes out of an untrusted project's parsed table the keys that would start a program, change
 * where a secret is sent, or loosen the permissions or sandbox of the lower layers, and records
 * the project's decoded values for them in HeldBackSettings. Each removal goes through take, which
 * erases and reports presence in one step, so a value is recorded only when the project file
 * itself set the key. appendProjectRules then merges the held ask and deny lists into the record,
 * and heldBackItems turns the record into the notice's item texts.
 */
#include "config/gate.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "permission/policy.h"

namespace tarnwick::config {

namespace {

// The .env names a notice lists one by one; a longer list ends with a count.
constexpr size_t kMaxNoticeDotEnvNames = 20;

// Erases t[key] when present and reports whether it was there.
bool take(toml::table* t, std::string_view key) { return t && t->erase(key) > 0; }

// Checks without erasing, for keys that are removed only after comparing the project's value with
// the lower layers'; a null table, meaning the section is absent or not a table, gives false.
bool given(const toml::table* t, std::string_view key) { return t && t->contains(key); }

// Keeps the order of to and adds each new rule once, in rule order: to {"a"} with rules
// {"b","a","b"} becomes {"a","b"}.
void appendMissing(std::vector<std::string>& to, const std::vector<std::string>& rules) {
  for (const std::string& r : rules) {
    if (std::find(to.begin(), to.end(), r) == to.end()) to.push_back(r);
  }
}

// Every key here is held whatever its value; an absent or non-table section yields a null table,
// so take reports false and nothing is held.
void holdBackPrograms(toml::table& file, const Config& project, HeldBackSettings& held) {
  if (take(&file, "plugins")) held.Plugins = project.Plugins;
  if (take(&file, "providers")) held.Providers = project.Providers;
  if (take(file["lsp"].as_table(), "servers")) held.LSPServers = project.LSP.Servers;
  if (take(file["codegraph"].as_table(), "path")) held.CodegraphPath = project.Codegraph.Path;
  if (take(file["statusline"].as_table(), "command")) {
    held.StatuslineCommand = project.Statusline.Command;
  }
  if (take(file["tools"]["search"].as_table(), "rg_path")) {
    held.SearchRgPath = project.Tools.Search.RgPath;
  }
}

void holdBackPermissions(toml::table* perms, const Config& lower, const Config& project,
                         HeldBackSettings& held) {
  if (take(perms, "allow")) held.PermissionsAllow = project.Permissions.Allow;
  // Strictness: allow < ask < deny, as the policy reads the mode.
  if (given(perms, "mode") && permission::ParseDecision(project.Permissions.Mode) <
                                  permission::ParseDecision(lower.Permissions.Mode)) {
    take(perms, "mode");
    held.PermissionsMode = project.Permissions.Mode;
  }
  if (take(perms, "ask")) held.PermissionsAsk = project.Permissions.Ask;
  if (take(perms, "deny")) held.PermissionsDeny = project.Permissions.Deny;
}

void holdBackSandbox(toml::table* sandbox, const Config& lower, const Config& project,
                     HeldBackSettings& held) {
  // Only a switch to "off" over a lower value that is not "off" is held; any other bash value is
  // merged as written.
  if (given(sandbox, "bash") && project.Sandbox.Bash == "off" && lower.Sandbox.Bash != "off") {
    take(sandbox, "bash");
    held.SandboxBash = project.Sandbox.Bash;
  }
  if (take(sandbox, "workspace_root")) held.SandboxWorkspaceRoot = project.Sandbox.WorkspaceRoot;
  if (take(sandbox, "allow_write")) held.SandboxAllowWrite = project.Sandbox.AllowWrite;
  // Only enabling the network over a lower layer that has it disabled is held, so the held value
  // is always true.
  if (given(sandbox, "network") && project.Sandbox.Network && !lower.Sandbox.Network) {
    take(sandbox, "network");
    held.SandboxNetwork = true;
  }
}

}  // namespace

void holdBackProjectSettings(toml::table& file, const Config& lower, const Config& project,
                             HeldBackSettings& held) {
  holdBackPrograms(file, project, held);
  holdBackPermissions(file["permissions"].as_table(), lower, project, held);
  holdBackSandbox(file["sandbox"].as_table(), lower, project, held);
  // The bot token is sent to this base URL.
  toml::table* weixin = file["bot"]["weixin"].as_table();
  // Held whenever the project's base URL differs from the lower one; a value equal to the lower
  // one stays in the file.
  if (given(weixin, "api_base") && project.Bot.Weixin.APIBase != lower.Bot.Weixin.APIBase) {
    take(weixin, "api_base");
    held.BotWeixinAPIBase = project.Bot.Weixin.APIBase;
  }
}

void appendProjectRules(Config& cfg, const HeldBackSettings& held) {
  if (held.PermissionsAsk) appendMissing(cfg.Permissions.Ask, *held.PermissionsAsk);
  if (held.PermissionsDeny) appendMissing(cfg.Permissions.Deny, *held.PermissionsDeny);
}

// Items come in a fixed order: .mcp.json servers, plugins, providers, LSP servers, then the single
// keys, then the .env names.
std::vector<std::string> heldBackItems(const HeldBackSettings& held) {
  std::vector<std::string> items;
  for (const PluginEntry& p : held.MCPServers)
    items.push_back(".mcp.json server " + base::GoQuote(p.Name));
  for (const PluginEntry& p : held.Plugins) items.push_back("[[plugins]] " + base::GoQuote(p.Name));
  if (held.Providers) {
    for (const ProviderEntry& p : *held.Providers) {
      items.push_back("[[providers]] " + base::GoQuote(p.Name));
    }
  }
  for (const auto& [name, server] : held.LSPServers)
    items.push_back("lsp.servers " + base::GoQuote(name));
  auto add = [&](bool present, const char* key) {
    if (present) items.emplace_back(key);
  };
  add(held.CodegraphPath.has_value(), "codegraph.path");
  add(held.StatuslineCommand.has_value(), "statusline.command");
  add(held.SearchRgPath.has_value(), "tools.search.rg_path");
  add(held.PermissionsAllow.has_value(), "permissions.allow");
  add(held.PermissionsMode.has_value(), "permissions.mode");
  add(held.SandboxBash.has_value(), "sandbox.bash");
  add(held.SandboxWorkspaceRoot.has_value(), "sandbox.workspace_root");
  add(held.SandboxAllowWrite.has_value(), "sandbox.allow_write");
  add(held.SandboxNetwork.has_value(), "sandbox.network");
  add(held.BotWeixinAPIBase.has_value(), "bot.weixin.api_base");
  for (size_t i = 0; i < held.DotEnv.size() && i < kMaxNoticeDotEnvNames; ++i) {
    items.push_back(".env " + base::GoQuote(held.DotEnv[i]));
  }
  // With 23 names, the loop above lists the first 20 and this adds "3 more .env variables".
  if (held.DotEnv.size() > kMaxNoticeDotEnvNames) {
    items.push_back(fmt::format("{} more .env variables", held.DotEnv.size() - kMaxNoticeDotEnvNames));
  }
  return items;
}

}  // namespace tarnwick::config
