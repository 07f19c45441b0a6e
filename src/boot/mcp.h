// The composition root's MCP pieces: configured servers split by start tier, the specs they
// are started with, the code-graph server's spec and prompt section, the start-up notice,
// and the registration of lazy and background tool sets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "plugin/host.h"
#include "plugin/server_entry.h"
#include "tool/tool.h"

namespace tarnwick::boot {

/// The code-graph server's name, tool-name prefix it cuts, and the prompt section that
/// tells the model about its tools.
inline constexpr std::string_view kCodegraphName = "codegraph";
inline constexpr std::string_view kCodegraphRawPrefix = "codegraph_";
extern const std::string_view kCodegraphSection;

/// Configured servers by start tier, each in configuration order.
struct Tiers {
  std::vector<config::PluginEntry> eager;
  std::vector<config::PluginEntry> lazy;
  std::vector<config::PluginEntry> background;
};

/// Splits entries by their tier: "eager" eager, empty or "background" background, any
/// other text lazy (trimmed, any case).
Tiers partitionByTier(const std::vector<config::PluginEntry>& entries);

/// One spec per entry, in order: the expanded entry's launch fields, nothing else.
std::vector<plugin::Spec> PluginSpecs(const std::vector<config::PluginEntry>& entries);

/// The code-graph server started by launcher in root: "serve --mcp", low priority, its
/// "codegraph_" prefix cut and its read-only tools marked.
plugin::Spec codegraphSpec(const std::string& launcher, const std::string& root);

/// The warning about eager servers that failed to start: the count, the first three names
/// and " (+N more)"; nothing without failures.
std::optional<std::string> MCPStartupNotice(const std::vector<plugin::Failure>& failures);

/// Registers the lazy tool set of each server entry, built from its cached schema when one
/// matches the entry's launch fields; with kick each server starts in the background at once.
void registerToolsets(const std::vector<plugin::Spec>& specs, bool kick,
                      const std::shared_ptr<plugin::Host>& host,
                      const std::shared_ptr<tool::Registry>& reg, const base::Context& ctx);

/// Every registered tool name under the code-graph server's prefix, in registration order,
/// but its connect tool: without a cached schema the server has no known tools yet.
std::vector<std::string> codegraphToolNames(const tool::Registry& reg);

}  // namespace tarnwick::boot
