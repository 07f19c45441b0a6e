// The one-time migration of an earlier release's settings into the per-user config.toml:
// a legacy tarnwick.toml (beside config.toml, else in ~/.tarnwick) or else the legacy
// ~/.tarnwick/config.json, whose API key moves into the credentials file. The legacy files
// are never changed. The existence of config.toml is the only marker that it happened.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/legacy_json.h"

namespace tarnwick::config {

/// The outcome of one migration.
struct MigrationResult {
  std::string From;                   // the legacy file read
  std::string To;                     // the config.toml written
  bool KeyToEnv = false;              // an API key went to the credentials file
  int64_t Plugins = 0;                // MCP servers in the written configuration
  std::vector<std::string> Warnings;  // notes for the user

  /// The one-line notice (warnings on lines of their own).
  std::string Notice() const;

  bool operator==(const MigrationResult&) const = default;
};

/// A migration's result (none: nothing needed migrating) and error. A result with an error
/// means config.toml was written but the credentials file was not.
using MigrationOutcome = std::pair<std::optional<MigrationResult>, base::Error>;

/// Migrates when config.toml does not exist yet and a legacy source does.
MigrationOutcome MigrateLegacyIfNeeded();
/// The legacy TOML step alone, for config.toml at configPath.
MigrationOutcome migrateLegacyTOMLIfNeeded(const std::string& configPath, const std::string& home);
/// tarnwick.toml beside configPath, then ~/.tarnwick/tarnwick.toml (with a home directory).
std::vector<std::string> legacyTOMLPaths(const std::string& configPath, const std::string& home);

/// Gives every provider whose key variable is the official one the legacy base URL.
void migrateLegacyBaseURL(Config& cfg, std::string_view baseURL);
/// The legacy servers as the migration carries them over: disabled ones kept with
/// auto_start false, named records replacing compact texts of the same name in place.
std::expected<std::vector<PluginEntry>, base::Error> legacyPlugins(const legacyConfig& legacy);
/// "sse", "http" (for http and streamable-http) or "" (stdio and anything else).
std::string normalizeTransport(std::string_view transport);
/// The entries of a then b, b winning; none when both are empty.
std::optional<StringMap> mergeEnv(const StringMap& a, const StringMap& b);

/// Replaces the NAME= lines of the credentials file (or ~/.env) named by lines, appends
/// lines, sets each variable in this process, and writes the file atomically with mode 0600.
base::Status writeCredentialsEnv(const std::string& home, const std::vector<std::string>& lines);

/// The dotenv writer behind it, for any key file: drops the old lines that assign (or
/// export) one of the names lines assign, appends lines, sets each variable in this
/// process, creates the parent folder (0755) and writes the file through a temporary file
/// beside the file a symbolic link at path finally names, so the link stays. The result is
/// mode 0600. A file that exists but cannot be read is an error and nothing is written.
base::Status writeEnvFile(const std::string& path, const std::vector<std::string>& lines);

}  // namespace tarnwick::config
