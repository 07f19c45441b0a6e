/*
 * Builds the tool sets a session gets from the process-wide catalogue that Builtins and
 * LookupBuiltin read. Tools walks the catalogue in name order and swaps in the instances bound to
 * the workspace, matched by tool name. AddWithoutWorkspace instead fills a Registry, then
 * overwrites chosen entries with confined instances that carry no work directory. The Confine*
 * helpers make those confined instances and can also be called on their own.
 */
#include "tool/builtin/workspace.h"

#include <map>
#include <set>

#include "base/text.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/search.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/web.h"

namespace tarnwick::tool::builtin {
namespace {

using ToolMap = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

void put(ToolMap& m, std::shared_ptr<Tool> t) {
  std::string name = t->Name();
  // Keyed by the tool's own Name, so a later instance with the same name replaces the earlier one.
  m[std::move(name)] = std::move(t);
}

// The thirteen instances that hold workspace fields, by name.
ToolMap boundTools(const Workspace& ws) {
  std::vector<std::string> roots = ws.WriteRoots;
  // With no WriteRoots, the writers are limited to WorkDir. If WorkDir is empty too, roots stay
  // empty and Writer::Execute takes its unconfined path.
  if (roots.empty() && !ws.WorkDir.empty()) roots = {ws.WorkDir};
  roots = realRoots(roots);
  ToolMap m;
  put(m, NewReadFile(ws.WorkDir));
  put(m, NewLs(ws.WorkDir));
  put(m, NewGlob(ws.WorkDir));
  put(m, NewWriteFile(roots, ws.WorkDir));
  put(m, NewEditFile(roots, ws.WorkDir));
  put(m, NewMultiEdit(roots, ws.WorkDir));
  put(m, NewNotebookEdit(roots, ws.WorkDir));
  put(m, NewDeleteRange(roots, ws.WorkDir));
  put(m, NewDeleteSymbol(roots, ws.WorkDir));
  // No fixed shell: the shell is looked up anew on every call.
  put(m, NewBash({.Sandbox = ws.Sandbox, .WorkDir = ws.WorkDir, .Timeout = ws.BashTimeout}));
  put(m, NewGrep(ws.WorkDir, ws.RgPath));
  put(m, NewWebFetch(ws.Proxy));
  put(m, NewWebSearch(ws.Proxy));
  return m;
}

}  // namespace

std::vector<std::shared_ptr<Tool>> Workspace::Tools(const std::vector<std::string>& enabled) const {
  ToolMap bound = boundTools(*this);
  std::set<std::string, std::less<>> wanted(enabled.begin(), enabled.end());
  std::vector<std::shared_ptr<Tool>> out;
  for (auto& t : Builtins()) {
    std::string name = t->Name();
    // An empty list keeps everything. For enabled {"grep","grep","x"} the set is {"grep"}, so only
    // grep passes and "x" is dropped without a warning.
    if (!wanted.empty() && !wanted.contains(name)) continue;
    auto it = bound.find(name);
    // A catalogue tool with no bound counterpart is returned as it is. A bound tool whose name is
    // not in the catalogue is never returned.
    out.push_back(it == bound.end() ? t : it->second);
  }
  return out;
}

std::vector<std::shared_ptr<Tool>> ConfineWriters(const std::vector<std::string>& roots) {
  std::vector<std::string> real = realRoots(roots);
  return {NewWriteFile(real),    NewEditFile(real),    NewMultiEdit(real),
          NewNotebookEdit(real), NewDeleteRange(real), NewDeleteSymbol(real)};
}

std::shared_ptr<Tool> ConfineBash(const sandbox::Spec& sb,
                                  std::optional<std::chrono::nanoseconds> timeout) {
  // A missing timeout becomes zero nanoseconds, which the Workspace field documents as no cap.
  return NewBash({.Sandbox = sb,
                  .Shell = sandbox::ResolveShell(),
                  .Timeout = timeout.value_or(std::chrono::nanoseconds{0})});
}

std::shared_ptr<Tool> ConfineSearch(const std::string& rgPath) { return NewGrep("", rgPath); }

std::shared_ptr<Tool> ConfineWebFetch(const netclient::ProxySpec& proxy) {
  return NewWebFetch(proxy);
}

void AddWithoutWorkspace(Registry& reg, const std::vector<std::string>& enabled,
                         const Workspace& confine, std::ostream& warn) {
  if (enabled.empty()) {
    for (auto& t : Builtins()) reg.Add(t);
  }
  for (const auto& name : enabled) {
    if (auto t = LookupBuiltin(name)) {
      reg.Add(std::move(t));
    } else {
      warn << "warning: unknown built-in tool " << base::GoQuote(name) << "\n";
    }
  }
  std::vector<std::shared_ptr<Tool>> confined = ConfineWriters(confine.WriteRoots);
  confined.push_back(ConfineSearch(confine.RgPath));
  confined.push_back(ConfineWebFetch(confine.Proxy));
  for (auto& t : confined) {
    // Replaces only names already in reg, whether they were added above or earlier. Registry::Add
    // keeps each replaced tool's existing position in Names.
    if (reg.Get(t->Name())) reg.Add(std::move(t));
  }
  // Only when bash is there: resolving the shell may run a probe.
  if (reg.Get("bash")) reg.Add(ConfineBash(confine.Sandbox, confine.BashTimeout));
}

}  // namespace tarnwick::tool::builtin
