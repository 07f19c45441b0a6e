// The MCP manager's actions on one server: connect or reconnect (in the background),
// disable, remove, clear stored authentication, open the configuration in an editor and
// open the authorization page. Each outcome is one notice; outside programs run attached
// to the terminal and report their end as an mcpExternalDoneMsg.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/env.h"
#include "base/text.h"
#include "cli/chat/chat_internal.h"
#include "cli/chat/model.h"
#include "cli/render/mcp_url.h"
#include "config/auth.h"
#include "config/auth_clear.h"
#include "config/load.h"
#include "config/paths.h"
#include "control/controller.h"
#include "plugin/host.h"
#include "tui/msg.h"

namespace tarnwick::cli {

namespace {

// Requires both the built-in flag and the exact name.
bool isCodegraph(const mcpServerView& v) { return v.BuiltIn && v.Name == "codegraph"; }

// Any successful stat counts, including a directory.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The command that runs cmd attached to the terminal and reports its end under label.
tui::Cmd runExternal(std::shared_ptr<proc::Cmd> cmd, std::string label, std::string target) {
  // The label and target travel into the message together with the program's exit error.
  return tui::Exec(std::move(cmd), [label = std::move(label), target = std::move(target)](base::Error err) -> tui::Msg {
    return mcpExternalDoneMsg{label, target, std::move(err)};
  });
}

}  // namespace

// Reuses the diagnosis stored in the snapshot. When none was stored, it computes one from the
// view's own fields.
std::pair<std::string, std::string> mcpAuthDiagnosis(const mcpServerView& v) {
  if (!v.AuthStatus.empty()) return {v.AuthStatus, v.AuthURL};
  const config::mcpauth::Diagnosis d = config::mcpauth::DiagnoseAuth(v.Transport, v.Status, v.Error, v.URL, v.authConfigured);
  return {d.State, d.URL};
}

std::string mcpAuthStatus(const mcpServerView& v) { return mcpAuthDiagnosis(v).first; }

// Only a "required" status yields an address; every other status gives "".
std::string mcpAuthURL(const mcpServerView& v) {
  auto [status, url] = mcpAuthDiagnosis(v);
  return status == "required" ? std::string(base::TrimSpace(url)) : "";
}

// Never for unconfigured or built-in servers. Otherwise it is offered when credentials are
// configured, when the diagnosis is anything but "none" (an empty one included), or when the
// transport is remote.
bool mcpCanClearAuth(const mcpServerView& v) {
  if (!v.Configured || v.BuiltIn) return false;
  if (v.authConfigured) return true;
  if (mcpAuthStatus(v) != "none") return true;
  return config::mcpauth::IsRemoteTransport(v.Transport);
}

// Falls through from the loaded source, to .mcp.json in the working directory, to the user path,
// and finally to "tarnwick.toml", so the result is never empty.
std::string mcpConfigLocation() {
  if (std::string p = config::SourcePath(); !p.empty()) return p;
  if (fileExists(".mcp.json")) return ".mcp.json";
  if (std::string p = config::UserConfigPath(); !p.empty()) return p;
  return "tarnwick.toml";
}

// Example: it's becomes 'it'\''s', which sh reads back as it's.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The trimmed target is the single argument of xdg-open, so no shell ever interprets characters in
// it.
std::expected<std::shared_ptr<proc::Cmd>, base::Error> mcpOpenCommand(std::string_view target) {
  const std::string t(base::TrimSpace(target));
  if (t.empty()) return std::unexpected(base::NewError("empty target"));
  auto cmd = std::make_shared<proc::Cmd>();
  cmd->Path = "xdg-open";
  cmd->Args = {t};
  return cmd;
}

// VISUAL is tried before EDITOR, and the value goes through sh so it may carry arguments. "code
// -w" with /a b.toml runs sh -lc "code -w '/a b.toml'" and names the editor "code". Fields cannot
// be empty here because the value is not blank.
std::expected<mcpLaunch, base::Error> mcpEditConfigLaunchCommand(std::string_view location, const mcpLookup& lookup) {
  const std::string loc(base::TrimSpace(location));
  if (loc.empty()) return std::unexpected(base::NewError("no config path available"));
  for (const char* var : {"VISUAL", "EDITOR"}) {
    const std::string editor(base::TrimSpace(base::env::Get(var)));
    if (editor.empty()) continue;
    mcpLaunch l;
    l.cmd = std::make_shared<proc::Cmd>();
    l.cmd->Path = "sh";
    l.cmd->Args = {"-lc", editor + " " + shellQuote(loc)};
    l.editor = std::string(base::Fields(editor).front());
    return l;
  }
  // A caller may supply the lookup; without one, the executable search is used.
  const mcpLookup find = lookup ? lookup : [](const std::string& n) { return proc::LookPath(n); };
  for (const char* name : {"vim", "vi", "nano"}) {
    auto path = find(name);
    // A failed lookup or a blank path moves on to the next name.
    if (!path || base::TrimSpace(*path).empty()) continue;
    mcpLaunch l;
    l.cmd = std::make_shared<proc::Cmd>();
    l.cmd->Path = *path;
    l.cmd->Args = {loc};
    l.editor = name;
    return l;
  }
  auto open = mcpOpenCommand(loc);
  if (!open) return std::unexpected(open.error());
  mcpLaunch l;
  l.cmd = std::move(*open);
  l.systemOpener = true;
  return l;
}

// The tools, logs and confirmation kinds only change stage and return no command. Remove and
// clear-auth open with Cancel selected. An unknown kind does nothing.
tui::Cmd chatTUI::applyMCPAction(std::string_view kind, const mcpServerView& view) {
  if (!mcp) return nullptr;
  if (kind == "view-tools") {
    mcp->stage = mcpStage::tools;
  } else if (kind == "logs") {
    mcp->stage = mcpStage::logs;
  } else if (kind == "remove" || kind == "clear-auth") {
    mcp->stage = kind == "remove" ? mcpStage::confirmRemove : mcpStage::confirmClearAuth;
    mcp->confirm = 1;
  } else if (kind == "connect") {
    return connectSelectedMCP(view);
  } else if (kind == "disable") {
    disableSelectedMCP(view);
  } else if (kind == "auth") {
    return authenticateMCP(view);
  } else if (kind == "edit") {
    return openMCPConfig();
  }
  return nullptr;
}

// Refuses without a session, or while the same name is already in mcpConnecting.
tui::Cmd chatTUI::connectSelectedMCP(const mcpServerView& view) {
  if (!ctrl) {
    notice(kNoSession);
    return nullptr;
  }
  if (std::find(mcpConnecting.begin(), mcpConnecting.end(), view.Name) != mcpConnecting.end()) {
    notice("mcp connect: " + view.Name + " is already connecting");
    return nullptr;
  }
  // For codegraph, the Enabled flag is saved before the connect starts and is not rolled back if
  // the connect fails.
  if (isCodegraph(view)) {
    // Stored before the connect starts, and kept when the connect then fails.
    auto layered = config::Load();
    if (!layered) {
      notice("mcp connect: " + layered.error().message());
      return nullptr;
    }
    if (!layered->Codegraph.Enabled) {
      if (auto st = saveCodegraphEnabled(true); !st) {
        notice("mcp connect: " + st.error().message());
        return nullptr;
      }
    }
  }
  // A connected server is disconnected first, inside the background job. The job captures copies
  // of the name and flag, not the view.
  const bool reconnect = view.Status == "connected";
  const std::string name = view.Name;
  return startMCPConnect(mcpConnectDoneMsg::origin::manager, name, [name, reconnect](control::Controller& c) {
    if (reconnect) c.DisconnectMCPServer(name);
    mcpConnectDoneMsg m;
    auto n = c.ConnectConfiguredMCPServer(name);
    if (n) m.tools = *n;
    else m.err = n.error();
    return m;
  });
}

// For codegraph, the disabled state is saved to the configuration and its failure is cleared. For
// any other server it is only marked in mcpDisabled for this session.
void chatTUI::disableSelectedMCP(const mcpServerView& view) {
  if (!ctrl) {
    notice(kNoSession);
    return;
  }
  const bool codegraph = isCodegraph(view);
  if (codegraph) {
    // Loading first surfaces an unreadable configuration before anything is saved.
    if (auto layered = config::Load(); !layered) {
      notice("mcp disable: " + layered.error().message());
      return;
    }
    if (auto st = saveCodegraphEnabled(false); !st) {
      notice("mcp disable: " + st.error().message());
      return;
    }
    if (auto h = ctrl->Host()) h->ClearFailure(view.Name);
  }
  mcpDisabled[view.Name] = true;
  ctrl->DisconnectMCPServer(view.Name);
  // host is taken again after the disconnect, so the rebuilt snapshot shows the new state. The
  // detail is then re-selected by name.
  host = ctrl->Host();
  refreshMCPManager();
  if (mcp) {
    mcp->stage = mcpStage::detail;
    mcp->selectName(view.Name);
  }
  notice(codegraph ? "disabled " + view.Name : "disabled " + view.Name + " for this session");
}

// Runs from the confirmation stage, so the server comes from the manager's selection rather than a
// passed view.
void chatTUI::removeSelectedMCP() {
  const mcpServerView* v = mcp ? mcp->selectedServer() : nullptr;
  if (!v) {
    if (mcp) mcp->stage = mcpStage::list;
    return;
  }
  if (!ctrl) {
    notice(kNoSession);
    return;
  }
  // The name is copied because refreshMCPManager replaces the snapshot that v points into.
  const std::string name = v->Name;
  auto removed = ctrl->RemoveMCPServer(name);
  if (!removed) {
    notice("mcp remove: " + removed.error().message());
    mcp->stage = mcpStage::detail;
    return;
  }
  // Dropping the session mark means a server re-added under the same name is not shown as
  // disabled.
  mcpDisabled.erase(name);
  host = ctrl->Host();
  refreshMCPManager();
  if (mcp) {
    // The row is gone, so the list is shown and the name is cleared.
    mcp->stage = mcpStage::list;
    mcp->name.clear();
  }
  notice(*removed ? "disconnected " + name + " and removed it from config" : "removed " + name + " from config");
}

void chatTUI::clearSelectedMCPAuthentication() {
  if (!mcp) return;
  const mcpServerView* v = mcp->selectedServer();
  if (!v) {
    mcp->stage = mcpStage::list;
    return;
  }
  clearMCPAuthentication(*v);
}

// The name is copied because view may point into the snapshot that refreshMCPManager replaces. A
// failed clear leaves the stage unchanged. After a clear, the server is disconnected and its
// failure removed, so the old error no longer drives the diagnosis.
void chatTUI::clearMCPAuthentication(const mcpServerView& view) {
  if (!mcp) return;
  const std::string name = view.Name;
  auto cleared = config::ClearPluginAuthenticationInSource(name);
  if (!cleared) {
    notice("clear authentication: " + cleared.error().message());
    return;
  }
  if (ctrl) {
    ctrl->DisconnectMCPServer(name);
    if (auto h = ctrl->Host()) h->ClearFailure(name);
    host = ctrl->Host();
  }
  refreshMCPManager();
  if (mcp) {
    mcp->stage = mcpStage::detail;
    mcp->selectName(name);
  }
  // Removed tells whether stored credentials were actually dropped.
  notice(cleared->Removed ? "cleared authentication for " + name + "; reconnect to authorize again"
                          : "cleared local authentication state for " + name);
}

tui::Cmd chatTUI::authenticateMCP(const mcpServerView& view) {
  const std::string url = mcpAuthURL(view);
  if (url.empty()) {
    notice("mcp auth: no authorization URL was returned; view logs for details");
    return nullptr;
  }
  auto cmd = mcpOpenCommand(url);
  if (!cmd) {
    notice("mcp auth: " + cmd.error().message());
    return nullptr;
  }
  // The opener gets the whole address; the notice shows it without credentials.
  return runExternal(std::move(*cmd), "authorization page", displayMCPURL(url));
}

// The snapshot's location is preferred, and a blank one falls back to mcpConfigLocation. The
// notice is shown before the program takes over the terminal.
tui::Cmd chatTUI::openMCPConfig() {
  std::string location = mcp ? mcp->snapshot.configPath : "";
  if (base::TrimSpace(location).empty()) location = mcpConfigLocation();
  auto launch = mcpEditConfigLaunchCommand(location);
  if (!launch) {
    notice("edit config: " + launch.error().message());
    return nullptr;
  }
  if (launch->systemOpener) {
    notice("no terminal editor found; opened config with the system default app. Set EDITOR=vim to edit in terminal.");
  } else if (!launch->editor.empty()) {
    notice("opening config with " + launch->editor);
  }
  return runExternal(std::move(launch->cmd), "edit config", location);
}

}  // namespace tarnwick::cli
