// The MCP manager dialog of the chat screen and the cc-switch import picker: their records,
// the snapshot of server views the manager shows, its drawing helpers, and the outside
// processes (editor, system opener) its actions start. The chat screen (model.h) holds the
// open dialogs; everything here runs on the chat screen's update thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/ccswitch.h"
#include "config/config.h"
#include "plugin/client.h"
#include "proc/proc.h"

namespace tarnwick::cli {

/// Which screen of the manager is shown. The connection-mode stage keeps its value so
/// the numbering stays, but nothing enters it: no action offers it.
enum class mcpStage : int {
  list = 0,
  detail = 1,
  tools = 2,
  logs = 3,
  mode = 4,
  confirmRemove = 5,
  confirmClearAuth = 6,
};

/// One server as the manager shows it. Environment values and header values are never
/// kept: only the variable names.
struct mcpServerView {
  std::string Name;
  std::string Transport;
  std::string Status;  // "connected", "failed", "disabled", "initializing", "deferred"
  bool BuiltIn = false;
  bool Configured = false;
  bool AutoStart = true;
  std::string Tier;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::vector<std::string> EnvKeys;
  int Tools = 0;
  int Prompts = 0;
  int Resources = 0;
  std::string Error;
  std::vector<plugin::ToolInfo> ToolList;
  std::string AuthStatus;  // "required", "possible", "none", or "" when not diagnosed
  std::string AuthURL;
  bool authConfigured = false;
};

/// The server views the manager shows, the configuration location, and the error met
/// while loading the configuration ("" when it loaded).
struct mcpSnapshot {
  std::vector<mcpServerView> servers;
  std::string configPath;
  std::string err;
};

/// One action offered in the detail stage.
struct mcpActionItem {
  std::string kind;  // "view-tools", "auth", "connect", "clear-auth", "logs", "edit", "disable", "remove"
  std::string label;
};

/// The open MCP manager.
struct mcpManager {
  mcpStage stage = mcpStage::list;
  mcpSnapshot snapshot;
  int sel = 0;
  std::string name;  // the server of the detail, tools, logs and confirmation stages
  int action = 0;
  int mode = 0;
  int confirm = 0;  // 0 the confirming button, 1 Cancel

  /// Brings the cursors back into range.
  void clamp();
  /// Selects the row named exactly name (sel and name); false and no change when none is.
  bool selectName(std::string_view n);
  /// The row named name when set and present, else the row at sel, else none.
  const mcpServerView* selectedServer() const;

  /// The block of the current stage in the manager panel (width 0 or less: 80; below 40: 40).
  /// Drawing the detail pulls a stale action cursor back onto the list.
  std::string render(int width);
  std::string footerHint() const;
  std::string renderList(int width) const;
  std::string renderListRow(int index, int width, const mcpServerView& view) const;
  std::string renderDetail(int width);
  std::string renderTools(int width) const;
  std::string renderLogs(int width) const;
  std::string renderConfirmRemove(int width) const;
  std::string renderConfirmClearAuth(int width) const;
};

/// The open cc-switch import picker.
struct mcpImportPicker {
  std::vector<config::MCPImportCandidate> candidates;
  int cursor = 0;
  std::vector<bool> checked;
  mutable int listTop = 0;  // the first row shown when not all fit
};

/// The view completed from its configuration entry (environment names only).
mcpServerView withMCPPluginConfig(mcpServerView view, const config::PluginEntry& entry);
/// The view completed as the built-in code-graph server.
mcpServerView withMCPCodegraphConfig(mcpServerView view, const config::CodegraphConfig& section);

/// 0 to 8 for the keys "1" to "9"; nothing for any other key.
std::optional<int> numberKeyIndex(std::string_view key);
/// text when it holds anything but blanks, else fallback.
std::string fallbackText(std::string_view text, std::string_view fallback);

/// The actions the detail stage offers for view, in order. The connection-mode action is
/// never among them.
std::vector<mcpActionItem> mcpActionsFor(std::string_view location, const mcpServerView& view);
std::string mcpStatusLabel(const mcpServerView& view);
std::string mcpAuthLabel(const mcpServerView& view);
std::string mcpCapabilitiesText(const mcpServerView& view);
/// The URL (without credentials, query or fragment) for "http" and "sse", else the
/// command line.
std::string mcpCommandLine(const mcpServerView& view);
std::string mcpCommandLabel(const mcpServerView& view);

/// The authentication status word and address of a view.
std::pair<std::string, std::string> mcpAuthDiagnosis(const mcpServerView& view);
std::string mcpAuthStatus(const mcpServerView& view);
/// The trimmed address to authorize at when the status is "required", else "".
std::string mcpAuthURL(const mcpServerView& view);
bool mcpCanClearAuth(const mcpServerView& view);

/// The configuration location the manager shows and edits; never empty.
std::string mcpConfigLocation();

/// How the configuration is opened for editing.
struct mcpLaunch {
  std::shared_ptr<proc::Cmd> cmd;
  std::string editor;         // the editor's short name; "" for the system opener
  bool systemOpener = false;  // no terminal editor was found
};
using mcpLookup = std::function<std::expected<std::string, base::Error>(const std::string&)>;
/// $VISUAL or $EDITOR through `sh -lc` with the location single-quoted; else vim, vi or
/// nano found by lookup (default: the executable search); else the system opener.
std::expected<mcpLaunch, base::Error> mcpEditConfigLaunchCommand(std::string_view location,
                                                                 const mcpLookup& lookup = {});
/// The system opener (xdg-open) with target as its only argument; no shell.
std::expected<std::shared_ptr<proc::Cmd>, base::Error> mcpOpenCommand(std::string_view target);
/// s in single quotes for sh, each ' written as '\''.
std::string shellQuote(std::string_view s);

/// The picker's text at width (at least 10), "" when closed.
std::string renderMCPImportPicker(const mcpImportPicker& picker, int width, int maxRows = 0);

}  // namespace tarnwick::cli

namespace tarnwick::cli {

/// The six numbers of a cc-switch import.
struct mcpImportTotals {
  int Total = 0, Added = 0, Updated = 0, Connected = 0, Failed = 0, AlreadyConnected = 0;
};

/// The end of a connect that ran on the runtime's threads: from /mcp add, /mcp connect,
/// the manager's connect and reconnect, or the picker's import.
struct mcpConnectDoneMsg {
  enum class origin { add, connect, manager, import };
  origin from = origin::connect;
  std::string name;  // the server; for an import the label shown while it ran
  int tools = 0;
  base::Error err;   // empty on success
  mcpImportTotals counts;  // an import's
};

}  // namespace tarnwick::cli
