// What a save of a traced record writes into one project file: the values the file gave
// (the trust gate's held-back ones included) and the caller's changes since the load, never
// the values that came from the user's file, .mcp.json, the legacy JSON file or the defaults.
#include <algorithm>

#include "config/save.h"

namespace tarnwick::config {

namespace {

// The entries of base with the caller's changes since the load applied by name: entries of
// current that are new or differ from the loaded one replace base's entry of that name or
// are appended; names the caller removed leave base. When base is all that was loaded, the
// current list is written as it stands, so that removing one of two entries sharing a name
// removes that one.
template <class T>
std::vector<T> rebaseByName(std::vector<T> base, const std::vector<T>& loaded,
                            const std::vector<T>& current) {
  if (base == loaded) return current;
  auto named = [](const std::string& n) { return [&n](const T& e) { return e.Name == n; }; };
  for (const T& e : loaded) {
    if (std::none_of(current.begin(), current.end(), named(e.Name))) {
      std::erase_if(base, named(e.Name));
    }
  }
  for (const T& e : current) {
    auto was = std::find_if(loaded.begin(), loaded.end(), named(e.Name));
    if (was != loaded.end() && *was == e) continue;
    auto at = std::find_if(base.begin(), base.end(), named(e.Name));
    if (at != base.end()) {
      *at = e;
    } else {
      base.push_back(e);
    }
  }
  return base;
}

// The same for maps merged by key.
template <class V>
std::map<std::string, V> rebaseMap(std::map<std::string, V> base,
                                   const std::map<std::string, V>& loaded,
                                   const std::map<std::string, V>& current) {
  for (const auto& [k, v] : loaded) {
    if (!current.contains(k)) base.erase(k);
  }
  for (const auto& [k, v] : current) {
    auto was = loaded.find(k);
    if (was == loaded.end() || !(was->second == v)) base.insert_or_assign(k, v);
  }
  return base;
}

// The same for rule and path lists, whose entries are their own identity.
std::vector<std::string> rebaseList(std::vector<std::string> base,
                                    const std::vector<std::string>& loaded,
                                    const std::vector<std::string>& current) {
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const std::string& e : loaded) {
    if (!has(current, e)) std::erase(base, e);
  }
  for (const std::string& e : current) {
    if (!has(loaded, e) && !has(base, e)) base.push_back(e);
  }
  return base;
}

// The loaded entries of a map that the file gave.
template <class V>
std::map<std::string, V> givenEntries(const std::map<std::string, V>& loaded,
                                      const KeyTree* given) {
  std::map<std::string, V> out;
  if (!given) return out;
  for (const auto& [k, v] : loaded) {
    if (given->has(k)) out.insert_or_assign(k, v);
  }
  return out;
}

const KeyTree* at(const KeyTree* t, std::initializer_list<std::string_view> path) {
  for (std::string_view k : path) t = t ? t->sub(k) : nullptr;
  return t;
}

// A held-back value goes back into the file unless the caller changed the record's value.
template <class T>
void restore(T& out, const T& current, const T& loaded, const std::optional<T>& held) {
  if (held && current == loaded) out = *held;
}

void restoreList(std::vector<std::string>& out, const std::vector<std::string>& current,
                 const std::vector<std::string>& loaded,
                 const std::optional<std::vector<std::string>>& held) {
  if (held) out = rebaseList(*held, loaded, current);
}

void restoreHeldBack(Config& out, const Config& cur, const Config& base,
                     const HeldBackSettings& held) {
  restore(out.Codegraph.Path, cur.Codegraph.Path, base.Codegraph.Path, held.CodegraphPath);
  restore(out.Statusline.Command, cur.Statusline.Command, base.Statusline.Command,
          held.StatuslineCommand);
  restore(out.Tools.Search.RgPath, cur.Tools.Search.RgPath, base.Tools.Search.RgPath,
          held.SearchRgPath);
  restore(out.Permissions.Mode, cur.Permissions.Mode, base.Permissions.Mode, held.PermissionsMode);
  restore(out.Sandbox.Bash, cur.Sandbox.Bash, base.Sandbox.Bash, held.SandboxBash);
  restore(out.Sandbox.WorkspaceRoot, cur.Sandbox.WorkspaceRoot, base.Sandbox.WorkspaceRoot,
          held.SandboxWorkspaceRoot);
  restore(out.Sandbox.Network, cur.Sandbox.Network, base.Sandbox.Network, held.SandboxNetwork);
  restore(out.Bot.Weixin.APIBase, cur.Bot.Weixin.APIBase, base.Bot.Weixin.APIBase,
          held.BotWeixinAPIBase);
  restoreList(out.Permissions.Allow, cur.Permissions.Allow, base.Permissions.Allow,
              held.PermissionsAllow);
  restoreList(out.Permissions.Ask, cur.Permissions.Ask, base.Permissions.Ask, held.PermissionsAsk);
  restoreList(out.Permissions.Deny, cur.Permissions.Deny, base.Permissions.Deny,
              held.PermissionsDeny);
  restoreList(out.Sandbox.AllowWrite, cur.Sandbox.AllowWrite, base.Sandbox.AllowWrite,
              held.SandboxAllowWrite);
}

// [[plugins]] merge by name across files, so the file gets its own servers and the ones the
// caller added or changed.
std::vector<PluginEntry> pluginsToWrite(const Config& cur, const Config& base, const KeyTree* given,
                                        const HeldBackSettings* held) {
  std::vector<PluginEntry> own;
  if (held) {
    own = held->Plugins;
  } else if (const KeyTree* names = at(given, {"plugins"})) {
    for (const PluginEntry& p : base.Plugins) {
      if (names->has(p.Name)) own.push_back(p);
    }
  }
  return rebaseByName(std::move(own), base.Plugins, cur.Plugins);
}

}  // namespace

ProjectFileView projectFileView(const Config& cfg, const LoadTrace& trace, const TracedFile* file) {
  const Config& base = trace.baseline;
  ProjectFileView v{.record = cfg, .baseline = &base, .given = file ? &file->given : nullptr};
  const KeyTree* given = v.given;
  const HeldBackSettings* held = file && file->heldBack ? &base.HeldBackValues : nullptr;
  Config& out = v.record;
  if (held) restoreHeldBack(out, cfg, base, *held);

  out.Plugins = pluginsToWrite(cfg, base, given, held);
  // [[providers]] and [[bot.connections]] replace lower layers' lists whole: written whole
  // when the file had them or the caller changed them.
  v.providers = at(given, {"providers"}) || !(cfg.Providers == base.Providers);
  if (held && held->Providers) {
    out.Providers = rebaseByName(*held->Providers, base.Providers, cfg.Providers);
  }
  v.connections =
      at(given, {"bot", "connections"}) || !(cfg.Bot.Connections == base.Bot.Connections);

  // Maps merge by key across files: the file keeps its own entries plus the changed ones.
  std::map<std::string, LSPServer> servers =
      givenEntries(base.LSP.Servers, at(given, {"lsp", "servers"}));
  if (held) {
    for (const auto& [name, s] : held->LSPServers) servers.insert_or_assign(name, s);
  }
  out.LSP.Servers = rebaseMap(std::move(servers), base.LSP.Servers, cfg.LSP.Servers);
  out.Agent.SubagentModels =
      rebaseMap(givenEntries(base.Agent.SubagentModels, at(given, {"agent", "subagent_models"})),
                base.Agent.SubagentModels, cfg.Agent.SubagentModels);
  out.Agent.SubagentEfforts =
      rebaseMap(givenEntries(base.Agent.SubagentEfforts, at(given, {"agent", "subagent_efforts"})),
                base.Agent.SubagentEfforts, cfg.Agent.SubagentEfforts);
  return v;
}

}  // namespace tarnwick::config
