// Turning a pasted MCP command line ("npx -y some-server" in the command field, no args)
// into a program and its arguments, without splitting paths that merely contain spaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace tarnwick::config {

/// An entry after command-line normalisation, and whether its command line was split.
struct NormalizedPlugin {
  PluginEntry Entry;
  bool Split = false;
};

/// Trims the command and, for a stdio server without args whose command is a runner's
/// command line (or begins with a quote), splits it into command and args.
NormalizedPlugin NormalizePluginCommandLine(PluginEntry entry);

/// "stdio" (empty or "stdio"), "http" ("http" or "streamable-http"), "sse", or the
/// trimmed, lower-cased type itself.
std::string pluginEntryTransport(const PluginEntry& entry);

/// Whether an unquoted line may be split: it begins with a quote, or first names a runner.
bool shouldSplitPluginCommand(std::string_view line, std::string_view first);

/// Whether word names a command runner (npx, uvx, node, python, docker ...), judged on its
/// last path element, lower-cased, without .exe/.cmd/.bat/.ps1.
bool knownMCPCommandRunner(std::string_view word);

/// The last element of path, backslashes counting as slashes.
std::string commandBase(std::string_view path);

/// Words of text split at Unicode white space outside single or double quotes; quotes are
/// removed, there is no escape character. Nothing when a quote is left open.
std::optional<std::vector<std::string>> splitPluginCommandLine(std::string_view text);

}  // namespace tarnwick::config
