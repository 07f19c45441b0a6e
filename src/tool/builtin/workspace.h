// The built-in tool set bound to one workspace, and the confined instances a session
// without a workspace directory uses instead. Every function here builds fresh immutable
// tool values from the process-wide catalogue (RegisterBuiltins must have run) and never
// fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "netclient/netclient.h"
#include "sandbox/sandbox.h"
#include "tool/tool.h"

namespace tarnwick::tool::builtin {

/// One workspace as the composition root describes it. A plain value.
struct Workspace {
  /// Root of the workspace: relative tool paths resolve against it, commands run in it.
  std::string WorkDir;
  /// Directories the writers may change; empty with a WorkDir set means WorkDir alone.
  std::vector<std::string> WriteRoots;
  /// Confinement request for shell commands.
  sandbox::Spec Sandbox;
  /// Foreground time cap of bash; zero or less means none.
  std::chrono::nanoseconds BashTimeout{0};
  /// ripgrep for grep; empty means the built-in engine.
  std::string RgPath;
  /// Proxy settings of the web tools.
  netclient::ProxySpec Proxy;

  /// The catalogue in name order with the workspace-bound instances substituted. A
  /// non-empty enabled list keeps only the catalogue tools it names (order and repetition
  /// do not matter; unknown names are ignored).
  std::vector<std::shared_ptr<Tool>> Tools(const std::vector<std::string>& enabled) const;
};

/// write_file, edit_file, multi_edit, notebook_edit, delete_range and delete_symbol, in that
/// order, confined to the real paths of roots, with no work directory.
std::vector<std::shared_ptr<Tool>> ConfineWriters(const std::vector<std::string>& roots);

/// bash holding sb and the shell resolved now (so it is not looked up on every call), with
/// no work directory and the time cap when one is given.
std::shared_ptr<Tool> ConfineBash(const sandbox::Spec& sb,
                                  std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

/// grep with ripgrep at rgPath (empty: the built-in engine) and no work directory.
std::shared_ptr<Tool> ConfineSearch(const std::string& rgPath);

/// web_fetch holding proxy.
std::shared_ptr<Tool> ConfineWebFetch(const netclient::ProxySpec& proxy);

/// The built-ins of a session that has no workspace directory: the enabled names looked up
/// in the catalogue and added in list order (a name not in it gets "warning: unknown
/// built-in tool %q" on warn), or the whole catalogue for an empty list; then bash, grep,
/// web_fetch and the six writers are replaced by their confined instances, made from
/// confine's WriteRoots, Sandbox, BashTimeout, RgPath and Proxy, wherever a tool of that
/// name is already in reg. confine.WorkDir is not used.
void AddWithoutWorkspace(Registry& reg, const std::vector<std::string>& enabled,
                         const Workspace& confine, std::ostream& warn);

}  // namespace tarnwick::tool::builtin
