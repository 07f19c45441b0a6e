// Taking over the MCP servers that cc-switch (an outside tool that keeps MCP declarations
// per program) has enabled for Codex: reading them from ~/.cc-switch, offering them as
// import candidates with a recommendation, and importing them into the configuration.
//
// cc-switch's files belong to that tool: they are only read. Its database is read through
// the sqlite3 program (found on PATH, started without a shell, read-only); when there is
// no database, its older JSON files are read instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/mcp_json.h"

namespace tarnwick::config {

/// The query run against cc-switch.db.
inline constexpr std::string_view kCCSwitchQuery =
    "SELECT id, name, server_config FROM mcp_servers WHERE enabled_codex = 1 ORDER BY name, id";

/// One result row of the query; server_config holds one MCP declaration as JSON text.
struct ccSwitchMCPRow {
  std::string ID;            // "id"
  std::string Name;          // "name"
  std::string ServerConfig;  // "server_config"
};

/// One server offered for import.
struct MCPImportCandidate {
  PluginEntry Entry;                 // the server as it would be imported
  bool Recommended = false;          // pre-selected in the picker
  std::vector<std::string> Reasons;  // tags: "recommended", "unsupported sse", "browser/heavy",
                                     // "@latest", "auth/env", "personal"

  bool operator==(const MCPImportCandidate&) const = default;
};

/// The three numbers of an import; Added + Updated == Read.
struct MCPImportCounts {
  int Read = 0;
  int Added = 0;
  int Updated = 0;

  bool operator==(const MCPImportCounts&) const = default;
};

/// The Codex-enabled servers of ~/.cc-switch.
std::expected<std::vector<PluginEntry>, base::Error> LoadCCSwitchMCP();
/// The same from cc-switch's directory: its database when cc-switch.db exists (even when
/// reading it fails), else the first of config.json, config.json.migrated and
/// config.json.bak that yields a server.
std::expected<std::vector<PluginEntry>, base::Error> loadCCSwitchMCPFromRoot(
    const std::string& dir);
/// The servers of the database at dbPath, read through sqlite3 in the query's order.
std::expected<std::vector<PluginEntry>, base::Error> loadCCSwitchMCPDB(const std::string& dbPath);
/// The entries of the rows in order (named by trimmed id, else by name), or the first error.
std::expected<std::vector<PluginEntry>, base::Error> ccSwitchRowsToPlugins(
    const std::vector<ccSwitchMCPRow>& rows);
/// The Codex-enabled servers of one older JSON file, in ascending order of key; a file that
/// cannot be read gives the read error unchanged.
std::expected<std::vector<PluginEntry>, base::Error> loadCCSwitchLegacyConfig(
    const std::string& path);

/// One candidate per server of LoadCCSwitchMCP, in its order.
std::expected<std::vector<MCPImportCandidate>, base::Error> LoadCCSwitchMCPCandidates();
/// The candidate record of one entry: recommendation and reason tags.
MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry);
/// Whether a lower-cased server name names a common documentation or fetch server.
bool isCommonDocMCP(std::string_view lowerName);

/// Imports the servers of LoadCCSwitchMCP into the working directory's configuration.
std::expected<MCPImportCounts, base::Error> ImportCCSwitchMCP();
/// Upserts entries into the file a save of the working directory's configuration targets
/// (tarnwick.toml when it exists, else the user's config.toml when it exists, else a new
/// tarnwick.toml) and saves it once. That file is loaded on its own, so servers of the
/// other layers (.mcp.json, the legacy JSON file, the other TOML file) are not copied into
/// it. An entry counts as updated when layered (the working directory's whole
/// configuration) already has a server of its name, or an earlier entry had it.
std::expected<MCPImportCounts, base::Error> importMCPEntries(
    const Config& layered, const std::vector<PluginEntry>& entries);

}  // namespace tarnwick::config
