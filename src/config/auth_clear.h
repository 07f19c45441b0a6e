// Clearing stored authentication (credential headers, env variables, URL query keys) from
// the file that declares an MCP server, so that the user can reconnect and authorise
// again: the project's tarnwick.toml, else the user's config.toml, else the project's
// .mcp.json. Only that one file is edited; the running connection is the caller's.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// What a clearing did.
struct AuthClearResult {
  bool Removed = false;  // something was removed (and the file written)
  std::string Path;      // the file that declares the server
  PluginEntry Entry;     // the server as it is declared now
};

/// Clears the authentication of the first plugin named exactly name, in the record;
/// the updated copy and whether anything was removed. Fails with
/// "clear plugin authentication: no plugin <name quoted>".
std::expected<std::pair<PluginEntry, bool>, base::Error> ClearPluginAuthentication(
    Config& cfg, std::string_view name);

/// The TOML file that declares the plugin named exactly name: "tarnwick.toml" in the
/// working directory, else the user's config.toml; empty when neither does.
std::string pluginTOMLSourcePath(std::string_view name);

/// Clears the plugin's authentication in the file that declares it and saves that file
/// when something was removed. A plugin no TOML file declares is looked up in the working
/// directory's .mcp.json (Path ".mcp.json"); one declared nowhere there fails with
/// "clear plugin authentication: no plugin <name quoted>".
std::expected<AuthClearResult, base::Error> ClearPluginAuthenticationInSource(
    std::string_view name);

/// Clears the server named exactly name in the .mcp.json at path, rewriting only that
/// server's "headers", "env" and "url" and keeping every other value as written. Nothing
/// is written when nothing was removed.
std::expected<AuthClearResult, base::Error> clearMCPJSONAuthentication(const std::string& path,
                                                                       std::string_view name);

}  // namespace tarnwick::config
