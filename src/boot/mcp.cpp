/*
 * Builds what is needed to start and register MCP servers. partitionByTier sorts configured
 * entries into eager, lazy and background lists by their resolved tier. PluginSpecs and
 * codegraphSpec turn entries and the code-graph launcher into launch specs. registerToolsets adds
 * each spec's lazy tool set to the registry, seeded from the schema cached under the spec's name
 * and fingerprint. codegraphToolNames then reads back the code-graph tools that registration
 * produced, and MCPStartupNotice sums up eager start failures for the user.
 */
#include "boot/mcp.h"

#include <fmt/format.h>

#include "base/text.h"
#include "codegraph/launcher.h"
#include "config/accessors.h"
#include "plugin/cache.h"
#include "plugin/lazy_toolset.h"

namespace tarnwick::boot {

const std::string_view kCodegraphSection =
    "\n\n## Code Intelligence (codegraph)\n\n"
    "You have code-graph tools for symbol-level code intelligence. "
    "Prefer them over grep and read_file for architecture questions, \"how does X work\" "
    "questions, call graphs, symbol search and impact analysis:\n\n"
    "- codegraph_context: entry points, related symbols and key code in one call; use it "
    "first for \"how does X work\"\n"
    "- codegraph_search: find symbols by name (functions, types, interfaces)\n"
    "- codegraph_callers / codegraph_callees: trace call chains\n"
    "- codegraph_impact: what breaks if something changes\n"
    "- codegraph_trace: the full call path between two symbols\n"
    "- codegraph_files: the project file tree with symbol counts\n\n"
    "Use grep and read_file for content search (comments, strings, configuration values) "
    "and when the code graph is not available.";

Tiers partitionByTier(const std::vector<config::PluginEntry>& entries) {
  Tiers t;
  for (const auto& e : entries) {
    std::string tier = config::resolvedMCPTier(e.Tier);
    // The tier is compared only after config::resolvedMCPTier, so any text that does not resolve
    // to "eager" or "background" lands in lazy.
    if (tier == "eager") {
      t.eager.push_back(e);
    } else if (tier == "background") {
      t.background.push_back(e);
    } else {
      t.lazy.push_back(e);
    }
  }
  return t;
}

std::vector<plugin::Spec> PluginSpecs(const std::vector<config::PluginEntry>& entries) {
  std::vector<plugin::Spec> out;
  // Order is kept, so each spec's index matches its entry's.
  for (const auto& entry : entries) out.push_back(plugin::SpecFromEntry(entry));
  return out;
}

plugin::Spec codegraphSpec(const std::string& launcher, const std::string& root) {
  plugin::Spec s;
  s.Name = std::string(kCodegraphName);
  s.Command = launcher;
  s.Args = {"serve", "--mcp"};
  s.Dir = root;
  // Every read-only name is stored with true; names absent from the map are not read-only.
  for (const std::string& name : codegraph::ReadOnlyToolNames()) s.ReadOnlyToolNames[name] = true;
  // The server's own tool names start with this raw prefix, which the registry strips.
  s.StripRawPrefix = std::string(kCodegraphRawPrefix);
  s.LowPriority = true;
  return s;
}

std::optional<std::string> MCPStartupNotice(const std::vector<plugin::Failure>& failures) {
  if (failures.empty()) return std::nullopt;
  // Example: five failures a, b, c, d, e give "5 MCP server(s) failed to start: a, b, c (+2 more)
  // — run /mcp for details".
  constexpr size_t kNamed = 3;
  std::string names;
  for (size_t i = 0; i < failures.size() && i < kNamed; ++i) {
    if (i) names += ", ";
    names += failures[i].Name;
  }
  // The " (+N more)" tail appears only past three names; three or fewer list every name.
  std::string more =
      failures.size() > kNamed ? fmt::format(" (+{} more)", failures.size() - kNamed) : "";
  return fmt::format("{} MCP server(s) failed to start: {}{} — run /mcp for details",
                     failures.size(), names, more);
}

void registerToolsets(const std::vector<plugin::Spec>& specs, bool kick,
                      const std::shared_ptr<plugin::Host>& host,
                      const std::shared_ptr<tool::Registry>& reg, const base::Context& ctx) {
  for (const plugin::Spec& spec : specs) {
    // The cache key pairs the server name with the spec's fingerprint, so a schema cached for
    // other launch fields is not the one looked up.
    auto cached = plugin::LoadCachedSchema(spec.Name, plugin::SpecFingerprint(spec));
    // kick is passed to every tool set alike; each tool is moved into the registry as it is built.
    for (auto& t : plugin::LazyToolset(cached, host, reg, ctx, kick, spec)) reg->Add(std::move(t));
  }
}

std::vector<std::string> codegraphToolNames(const tool::Registry& reg) {
  std::string prefix = plugin::ToolPrefix(kCodegraphName);
  std::string connect = prefix + "connect";  // stands in for the server, is none of its tools
  std::vector<std::string> out;
  // Names are moved out of the vector that Names() returned, so the registry itself is left
  // untouched.
  for (std::string& name : reg.Names()) {
    if (name.starts_with(prefix) && name != connect) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace tarnwick::boot
