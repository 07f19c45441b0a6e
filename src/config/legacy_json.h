// The legacy per-user JSON configuration (~/.tarnwick/config.json) of earlier releases, as
// the layered load reads it: its MCP servers, named ones and compact command-line texts.
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// The legacy document. Server records under "mcpServers" are kept as JSON objects: the
/// load reads them as MCP declarations, the migration in its own record shape.
struct legacyConfig {
  std::string APIKey;                                              // "apiKey"
  std::string BaseURL;                                             // "baseUrl"
  std::string Lang;                                                // "lang"
  std::vector<std::string> MCP;                                    // "mcp": compact texts
  std::vector<std::pair<std::string, nlohmann::json>> MCPServers;  // "mcpServers", by name
  std::map<std::string, StringMap> MCPEnv;                         // "mcpEnv"
  std::vector<std::string> MCPDisabled;                            // "mcpDisabled"
};

/// Reads and decodes the legacy file; a value of the wrong type fails the whole document.
std::expected<legacyConfig, base::Error> readLegacyConfig(const std::string& path);
/// The legacy file's text (a regular file of bounded size).
std::expected<std::string, base::Error> readLegacyConfigText(const std::string& path);
/// Decodes the legacy document's text.
std::expected<legacyConfig, base::Error> decodeLegacyConfig(std::string_view text);

/// "mcp-<position + 1>", the name of an unnamed compact text.
std::string anonymousMCPName(size_t position);

/// One compact text: "name=value" or a bare value; a value that begins with
/// "streamable+http(s)://" is a streamable HTTP server, one that begins with
/// "http(s)://" an SSE server, anything else a command line. Nothing when the value is
/// empty or the command line has an open quote or no word.
std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view text);

/// The legacy file's servers for the load: the named servers not disabled (by name), then
/// the accepted compact texts in order, each name once. An empty path or a file that is
/// missing, unreadable or malformed gives none, silently.
std::vector<PluginEntry> loadLegacyMCP(const std::string& path);

}  // namespace tarnwick::config
