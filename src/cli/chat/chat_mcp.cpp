// The chat's /sandbox and /mcp commands, and the background connects that /mcp add,
// /mcp connect, the manager and the import picker start.
//
// Connecting a server can take seconds (a server's handshake, the code graph's index run),
// so it never runs on the update thread: the controller call runs as a command on the
// runtime's threads and its outcome arrives as an mcpConnectDoneMsg. Meanwhile the screen
// draws and takes keys, and the status row names the servers still connecting.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/chat_internal.h"
#include "cli/chat/mcp_add.h"
#include "cli/chat/model.h"
#include "cli/render/mcp_status.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/trust.h"
#include "control/controller.h"
#include "i18n/language.h"
#include "plugin/host.h"
#include "sandbox/sandbox.h"

namespace tarnwick::cli {

namespace {

// Puts sep only between items, so an empty vector gives an empty string and one item gives that
// item alone.
std::string joinWords(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The one file MCP management saves into: the project's tarnwick.toml when it exists, else
// the user's config.toml when it exists, else a new ./tarnwick.toml.
std::string mcpSaveTarget() {
  std::string path = config::SourcePathForRoot(".");
  // An empty source path means neither config file exists yet, so the new project file's path is
  // used.
  return path.empty() ? config::ProjectConfigPath(".") : path;
}

// Whether target is the working directory's project file of a project the user has not
// trusted: servers saved there are held back at the next start.
bool untrustedProjectFile(const std::string& target) {
  return target == config::ProjectConfigPath(".") && !config::IsTrusted(".");
}

}  // namespace

void chatTUI::showSandboxStatus() {
  if (!cfg) {
    notice("sandbox: config not loaded");
    return;
  }
  std::vector<std::string> lines{"sandbox", "  phase 0  file-writer confinement"};
  const std::vector<std::string> roots = cfg->WriteRootsForRoot(".");
  if (!roots.empty()) lines.push_back("    write_roots  " + joinWords(roots, ", "));
  if (!cfg->Sandbox.WorkspaceRoot.empty()) lines.push_back("    workspace_root  " + cfg->Sandbox.WorkspaceRoot);
  if (!cfg->Sandbox.AllowWrite.empty()) lines.push_back("    allow_write  " + joinWords(cfg->Sandbox.AllowWrite, ", "));
  lines.push_back("  phase 1  OS bash sandbox");
  // Any setting other than "off" counts as enforce, an empty one included.
  std::string bash = cfg->Sandbox.Bash == "off" ? "off" : "enforce";
  if (bash == "enforce" && !sandbox::Available()) {
    bash += " (inactive: no OS sandbox on this host — bash runs unconfined)";
  }
  lines.push_back("    bash        " + bash);
  lines.push_back(std::string("    network     ") + (cfg->Sandbox.Network ? "true" : "false"));
  notice(joinWords(lines, "\n"));
}

void chatTUI::showMCPStatus() {
  // The status listing is drawn only when there is a host with at least one server or one failure.
  // Every other case falls through to the localized "none" notice.
  if (host) {
    std::vector<plugin::ServerStatus> servers = host->Servers();
    std::vector<plugin::Failure> failures = host->Failures();
    if (!servers.empty() || !failures.empty()) {
      commitLine(renderMCPStatus(transcriptWidth(), servers, host->Prompts(), host->Resources(), failures));
      return;
    }
  }
  notice(i18n::Active().SlashMCPNone);
}

tui::Cmd chatTUI::runMCPSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  // A bare /mcp opens the manager with no server preselected.
  if (words.size() < 2) {
    openMCPManager("");
    return nullptr;
  }
  const std::string& sub = words[1];
  const std::string name = words.size() > 2 ? words[2] : "";
  if (sub == "ls" || sub == "list") {
    showMCPStatus();
  } else if (sub == "show" || sub == "tools") {
    if (name.empty()) {
      notice("usage: /mcp " + sub + " <name>");
      return nullptr;
    }
    openMCPManager(name);
    // For "tools", the manager is moved to its tools stage, but only when opening it left a
    // manager in place.
    if (sub == "tools" && mcp) mcp->stage = mcpStage::tools;
  } else if (sub == "add") {
    config::PluginEntry entry;
    // The words after "add" are parsed into entry. A parse error stops here, before anything is
    // marked as connecting.
    if (auto st = parseMCPAdd(std::vector<std::string>(words.begin() + 2, words.end()), entry); !st) {
      notice(st.error().message());
      return nullptr;
    }
    // The entry is captured by value, so the command owns its copy when it runs later. The tool
    // count or the error from AddMCPServer goes into the message.
    return startMCPConnect(mcpConnectDoneMsg::origin::add, entry.Name, [entry](control::Controller& c) {
      mcpConnectDoneMsg m;
      auto n = c.AddMCPServer(entry);
      if (n) m.tools = *n;
      else m.err = n.error();
      return m;
    });
  } else if (sub == "connect") {
    if (name.empty()) {
      notice("usage: /mcp connect <name>");
      return nullptr;
    }
    return startMCPConnect(mcpConnectDoneMsg::origin::connect, name, [name](control::Controller& c) {
      mcpConnectDoneMsg m;
      auto n = c.ConnectConfiguredMCPServer(name);
      if (n) m.tools = *n;
      else m.err = n.error();
      return m;
    });
  } else if (sub == "rm" || sub == "remove") {
    if (name.empty()) {
      notice("usage: /mcp remove <name>");
      return nullptr;
    }
    if (!ctrl) {
      notice(kNoSession);
      return nullptr;
    }
    // Unlike add and connect, removal runs synchronously on this thread. The returned bool tells
    // whether a live server was disconnected as well as removed from config.
    auto removed = ctrl->RemoveMCPServer(name);
    if (!removed) {
      notice("mcp remove: " + removed.error().message());
      return nullptr;
    }
    // The name leaves the disabled set, and the host pointer is re-read so later listings no
    // longer show the server.
    mcpDisabled.erase(name);
    host = ctrl->Host();
    notice(*removed ? "disconnected " + name + " and removed it from config" : "removed " + name + " from config");
  } else if (sub == "import") {
    openMCPImportPicker();
  } else {
    notice("unknown /mcp subcommand " + sub +
           " — try: /mcp, /mcp list, /mcp show, /mcp add, /mcp connect, /mcp import, /mcp remove");
  }
  return nullptr;
}

tui::Cmd chatTUI::startMCPConnect(mcpConnectDoneMsg::origin from, std::string name,
                                  std::function<mcpConnectDoneMsg(control::Controller&)> connect) {
  if (!ctrl) {
    notice(kNoSession);
    return nullptr;
  }
  // Only one connect per name runs at a time. The name stays in mcpConnecting until
  // handleMCPConnectDone erases it.
  if (std::find(mcpConnecting.begin(), mcpConnecting.end(), name) != mcpConnecting.end()) {
    notice("mcp connect: " + name + " is already connecting");
    return nullptr;
  }
  mcpConnecting.push_back(name);
  // The command holds its own copy of the controller pointer and of the callback. An exception
  // derived from std::exception becomes the message's error, so such a failure still produces a
  // completion message for this name.
  return [c = ctrl, from, name, connect = std::move(connect)](const base::Context&) -> tui::Msg {
    mcpConnectDoneMsg m;
    try {
      m = connect(*c);
    } catch (const std::exception& e) {
      m.err = base::NewError(e.what());
    }
    // from and name are set after the callback returns, so whatever the callback put there is
    // overwritten.
    m.from = from;
    m.name = name;
    return m;
  };
}

void chatTUI::handleMCPConnectDone(const mcpConnectDoneMsg& m) {
  // The name is erased first, whatever the outcome, so the same server may be connected again
  // later.
  std::erase(mcpConnecting, m.name);
  using origin = mcpConnectDoneMsg::origin;
  if (m.from == origin::import) {
    if (m.err) {
      notice("mcp import: " + m.err.message());
      return;
    }
    if (ctrl) host = ctrl->Host();
    refreshMCPManager();
    const mcpImportTotals& c = m.counts;
    // An import reports counts instead of a tool count, and AlreadyConnected appears as "skipped".
    notice(fmt::format(
        "imported {} selected MCP servers from cc-switch ({} added, {} updated, {} connected, {} failed, {} skipped)",
        c.Total, c.Added, c.Updated, c.Connected, c.Failed, c.AlreadyConnected));
    return;
  }
  if (m.err) {
    // Every origin except add is reported with the "mcp connect:" prefix, the manager included.
    notice((m.from == origin::add ? "mcp add: " : "mcp connect: ") + m.err.message());
    if (m.from == origin::manager && ctrl) {
      // A reconnect disconnected the server first; the list shows that.
      host = ctrl->Host();
    }
    return;
  }
  if (ctrl) host = ctrl->Host();
  if (m.from == origin::add) {
    notice(fmt::format("connected {} — {} tools, saved to config (available next message)", m.name, m.tools));
    // The server was saved to the one target file. When that file is the untrusted project's own,
    // the note warns that the server will be held back.
    if (untrustedProjectFile(mcpSaveTarget())) {
      notice("note: this project is not trusted, so this server stays held back next session; run /hooks trust to keep it");
    }
    refreshMCPManager();
    return;
  }
  if (m.from == origin::manager) {
    // A connect from the manager clears the server's disabled mark and reopens the manager on that
    // server's detail view.
    mcpDisabled.erase(m.name);
    refreshMCPManager();
    if (mcp) {
      mcp->stage = mcpStage::detail;
      mcp->selectName(m.name);
    }
  } else {
    refreshMCPManager();
  }
  notice(fmt::format("connected {} — {} tools (available next message)", m.name, m.tools));
}

base::Status chatTUI::saveCodegraphEnabled(bool enabled) {
  const std::string target = mcpSaveTarget();
  // Loads only the save target for editing, changes only the code-graph flag, and writes the
  // result back to the same file. SaveTo's status is returned as is.
  config::Config edit = config::LoadForEdit(target);
  edit.Codegraph.Enabled = enabled;
  return config::SaveTo(edit, target);
}

}  // namespace tarnwick::cli
