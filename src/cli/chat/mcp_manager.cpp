// The MCP manager's record: the snapshot of server views it shows, its cursors, how it is
// opened and refreshed, and its keys in every stage.
//
// The snapshot is a copy taken from the host and the configuration files at build time;
// nothing is cached between builds, so edits made outside the program show on the next one.
#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"
#include "cli/chat/model.h"
#include "config/accessors.h"
#include "config/auth.h"
#include "config/load.h"
#include "plugin/host.h"

namespace tarnwick::cli {

// Returns the text untrimmed when it is not blank: " sse " comes back as " sse ", while "" or "  "
// gives the fallback.
std::string fallbackText(std::string_view text, std::string_view fallback) {
  return std::string(base::TrimSpace(text).empty() ? fallback : text);
}

// Maps "1" to 0 and "9" to 8. "0", "10" and any longer key give nothing.
std::optional<int> numberKeyIndex(std::string_view key) {
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') return key[0] - '1';
  return std::nullopt;
}

// Overwrites only the fields that come from the configuration and keeps the host's Status, Error
// and counts. The auth diagnosis runs last because it reads Transport, URL and authConfigured as
// just set, and Status and Error as the host left them. An empty Type becomes "stdio". Environment
// values are never copied: only the keys, sorted.
mcpServerView withMCPPluginConfig(mcpServerView v, const config::PluginEntry& e) {
  v.Transport = fallbackText(config::normalizeLower(e.Type), "stdio");
  v.Configured = true;
  v.AutoStart = e.ShouldAutoStart();
  v.Tier = e.ResolvedTier();
  v.Command = e.Command;
  v.Args = e.Args;
  v.URL = e.URL;
  v.authConfigured = config::mcpauth::HasAuthConfig(e.Headers, e.Env, e.URL);
  v.EnvKeys.clear();
  for (const auto& [k, value] : e.Env) v.EnvKeys.push_back(k);
  std::sort(v.EnvKeys.begin(), v.EnvKeys.end());
  const config::mcpauth::Diagnosis d =
      config::mcpauth::DiagnoseAuth(v.Transport, v.Status, v.Error, v.URL, v.authConfigured);
  v.AuthStatus = d.State;
  v.AuthURL = d.URL;
  return v;
}

// Forces the name, transport and tier. Command, Args and URL stay as given, and AutoStart follows
// the section's Enabled flag.
mcpServerView withMCPCodegraphConfig(mcpServerView v, const config::CodegraphConfig& section) {
  v.Name = "codegraph";
  v.Transport = "stdio";
  v.BuiltIn = true;
  v.Configured = true;
  v.AutoStart = section.Enabled;
  v.Tier = "background";
  v.AuthStatus = "none";
  return v;
}

// sel is first held in [0, n-1], or 0 when there are no rows. A non-empty name then moves sel onto
// that row if it still exists; otherwise the clamped sel stands and name is kept. action is only
// floored at 0, because its upper bound depends on the action list. mode is held in 0 to 2, and
// any confirm other than 0 or 1 resets to 0.
void mcpManager::clamp() {
  const int n = static_cast<int>(snapshot.servers.size());
  sel = std::max(sel, 0);
  if (n > 0) sel = std::min(sel, n - 1);
  if (!name.empty()) selectName(name);
  action = std::max(action, 0);
  mode = std::clamp(mode, 0, 2);
  if (confirm != 0 && confirm != 1) confirm = 0;
}

// The first exact match wins. name is written only on a match.
bool mcpManager::selectName(std::string_view n) {
  for (size_t i = 0; i < snapshot.servers.size(); ++i) {
    if (snapshot.servers[i].Name == n) {
      sel = static_cast<int>(i);
      name = std::string(n);
      return true;
    }
  }
  return false;
}

// name wins over sel, so a rebuild that reorders rows keeps the same server. The pointer goes into
// snapshot and is invalid once snapshot is replaced.
const mcpServerView* mcpManager::selectedServer() const {
  if (!name.empty()) {
    for (const mcpServerView& v : snapshot.servers) {
      if (v.Name == name) return &v;
    }
  }
  if (sel >= 0 && sel < static_cast<int>(snapshot.servers.size())) return &snapshot.servers[static_cast<size_t>(sel)];
  return nullptr;
}

// Rows come in this order: the host's connected servers, then its failures, then configured
// entries not yet seen, and last the built-in codegraph if absent. When loading fails, cfg stays
// null and the error is recorded. Host rows then get no configuration fields, and every step after
// the host rows is skipped.
mcpSnapshot chatTUI::buildMCPSnapshot() const {
  mcpSnapshot snap;
  snap.configPath = mcpConfigLocation();
  auto loaded = config::Load();
  const config::Config* cfg = nullptr;
  if (loaded) {
    cfg = &*loaded;
  } else {
    snap.err = loaded.error().message();
  }
  auto entryFor = [&](std::string_view n) -> const config::PluginEntry* {
    if (!cfg) return nullptr;
    for (const config::PluginEntry& e : cfg->Plugins) {
      if (e.Name == n) return &e;
    }
    return nullptr;
  };
  std::set<std::string, std::less<>> seen;
  // A configuration entry with the row's name takes precedence. The built-in completion applies
  // only when no entry is named "codegraph".
  auto complete = [&](mcpServerView v) {
    if (const config::PluginEntry* e = entryFor(v.Name)) {
      v = withMCPPluginConfig(std::move(v), *e);
    } else if (v.Name == "codegraph" && cfg) {
      v = withMCPCodegraphConfig(std::move(v), cfg->Codegraph);
    }
    seen.insert(v.Name);
    snap.servers.push_back(std::move(v));
  };
  // Without a host, only configured rows and codegraph are listed.
  if (host) {
    for (plugin::ServerStatus& s : host->Servers()) {
      mcpServerView v;
      v.Name = s.Name;
      v.Transport = fallbackText(s.Transport, "stdio");
      v.Status = "connected";
      v.BuiltIn = s.Name == "codegraph";
      v.Tools = s.Tools;
      v.Prompts = s.Prompts;
      v.Resources = s.Resources;
      v.ToolList = std::move(s.ToolList);
      complete(std::move(v));
    }
    for (const plugin::Failure& f : host->Failures()) {
      mcpServerView v;
      v.Name = f.Name;
      v.Transport = fallbackText(f.Transport, "stdio");
      v.Status = "failed";
      v.BuiltIn = f.Name == "codegraph";
      v.Error = f.Error;
      complete(std::move(v));
    }
  }
  if (!cfg) return snap;
  for (const config::PluginEntry& e : cfg->Plugins) {
    if (seen.contains(e.Name)) continue;
    mcpServerView v;
    v.Name = e.Name;
    // A session-disabled entry, or one that does not auto-start, is "disabled". Tier "background"
    // or "eager" shows as "initializing", and any other tier as "deferred".
    if (mcpDisabled.contains(e.Name) || !e.ShouldAutoStart()) {
      v.Status = "disabled";
    } else {
      const std::string tier = e.ResolvedTier();
      v.Status = tier == "background" || tier == "eager" ? "initializing" : "deferred";
    }
    seen.insert(e.Name);
    snap.servers.push_back(withMCPPluginConfig(std::move(v), e));
  }
  if (!seen.contains("codegraph")) {
    mcpServerView v;
    // Reads as (not session-disabled) and Enabled.
    v.Status = !mcpDisabled.contains("codegraph") && cfg->Codegraph.Enabled ? "initializing" : "disabled";
    snap.servers.push_back(withMCPCodegraphConfig(std::move(v), cfg->Codegraph));
  }
  return snap;
}

// Starts from a fresh record. With a name, it opens straight into the detail. An unknown name
// leaves name empty, so the detail falls back to the row at sel 0.
void chatTUI::openMCPManager(std::string_view name) {
  mcp.emplace();
  mcp->snapshot = buildMCPSnapshot();
  if (!name.empty()) {
    mcp->selectName(name);
    mcp->stage = mcpStage::detail;
  }
  mcp->clamp();
}

// Stage and cursors survive, and clamp re-finds the named row in the new snapshot.
void chatTUI::refreshMCPManager() {
  if (!mcp) return;
  mcp->snapshot = buildMCPSnapshot();
  mcp->clamp();
}

tui::Cmd chatTUI::handleMCPManagerKey(const tui::KeyMsg& k) {
  if (!mcp) return nullptr;
  const std::string key = k.String();
  mcpManager& m = *mcp;
  // Closes the manager from every stage.
  if (key == "q" || key == "ctrl+c") {
    mcp.reset();
    return nullptr;
  }
  // From the list, this closes the manager. From the detail, or any stage without a name, it goes
  // back to the list. Tools, logs and confirmations go back to the detail. The action cursor
  // restarts each time.
  if (key == "esc" || key == "left" || key == "h") {
    if (m.stage == mcpStage::list) {
      mcp.reset();
    } else if (m.stage == mcpStage::detail || m.name.empty()) {
      m.stage = mcpStage::list;
      m.action = 0;
    } else {
      m.stage = mcpStage::detail;
      m.action = 0;
    }
    return nullptr;
  }
  const int rows = static_cast<int>(m.snapshot.servers.size());
  switch (m.stage) {
    case mcpStage::detail: {
      const mcpServerView* v = m.selectedServer();
      if (!v) {
        m.stage = mcpStage::list;
        return nullptr;
      }
      const mcpServerView view = *v;  // an action may rebuild the snapshot
      const std::vector<mcpActionItem> actions = mcpActionsFor(m.snapshot.configPath, view);
      const int n = static_cast<int>(actions.size());
      if (key == "j" || key == "down") {
        m.action = std::min(m.action + 1, std::max(n - 1, 0));
      } else if (key == "k" || key == "up") {
        m.action = std::max(m.action - 1, 0);
      } else if (key == "enter") {
        // The clamp guards against an action cursor left beyond a list that has since shrunk.
        if (n > 0) return applyMCPAction(actions[static_cast<size_t>(std::clamp(m.action, 0, n - 1))].kind, view);
      } else if (auto i = numberKeyIndex(key); i && *i < n) {
        m.action = *i;
        return applyMCPAction(actions[static_cast<size_t>(*i)].kind, view);
      }
      return nullptr;
    }
    case mcpStage::confirmRemove:
    case mcpStage::confirmClearAuth: {
      const bool remove = m.stage == mcpStage::confirmRemove;
      // "y" always confirms; Enter confirms only with the cursor on the confirming button (0).
      // applyMCPAction opens these stages on Cancel (1), so a bare Enter cancels. The remove and
      // clear paths set the following stage themselves.
      if (key == "y" || (key == "enter" && m.confirm == 0)) {
        m.confirm = 0;
        if (remove) {
          removeSelectedMCP();
        } else {
          clearSelectedMCPAuthentication();
        }
      } else if (key == "n" || key == "enter") {
        m.stage = mcpStage::detail;
      } else if (key == "j" || key == "k" || key == "up" || key == "down") {
        // Toggles between 0 and 1.
        m.confirm = 1 - m.confirm;
      }
      return nullptr;
    }
    case mcpStage::list:
      if (key == "j" || key == "down") {
        m.sel = std::min(m.sel + 1, std::max(rows - 1, 0));
      } else if (key == "k" || key == "up") {
        m.sel = std::max(m.sel - 1, 0);
      } else if (key == "r") {
        m.snapshot = buildMCPSnapshot();
        const int now = static_cast<int>(m.snapshot.servers.size());
        // Only sel is pulled back into range here; unlike clamp, name is not consulted.
        if (m.sel >= now) m.sel = std::max(now - 1, 0);
      } else if ((key == "enter" || key == "right" || key == "l") && rows > 0) {
        // Storing the name lets the detail follow this server across later rebuilds.
        m.name = m.snapshot.servers[static_cast<size_t>(std::clamp(m.sel, 0, rows - 1))].Name;
        m.stage = mcpStage::detail;
        m.action = 0;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace tarnwick::cli
