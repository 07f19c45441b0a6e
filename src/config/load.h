// Loading the configuration: the layered load of a workspace root (defaults, the user's
// config.toml, the project's tarnwick.toml, .mcp.json and the legacy JSON servers, with
// the dotenv files loaded after them), and the single-file load used before editing a file.
//
// A project that the user has not trusted (see trust.h) does not get to start programs or
// redirect secrets through its files: its .env sets only the variables the configuration
// names (for the program's own use, never for children); its MCP servers, providers,
// language servers, program paths and looser permission and sandbox settings are held
// back, the lower layers' values stand instead, and the record lists what was held back (HeldBack) and
// keeps the values (HeldBackValues) for a save to write back unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// The layered configuration of a root ("" or "." is the working directory). Fails with
/// "config <path>: <cause>" for a TOML file that does not decode and with
/// "mcp config <path>: <cause>" for a malformed .mcp.json.
std::expected<Config, base::Error> LoadForRoot(std::string_view root);
/// LoadForRoot(".").
std::expected<Config, base::Error> Load();

/// The defaults overlaid with the one file at path, for changing and saving it back. Never
/// fails: a file that does not decode is logged ("config: load for edit failed, using
/// defaults") and the defaults come back. Reads no .mcp.json and applies no trust gate to
/// the file; the working directory's .env is read as a trusted or untrusted project's.
Config LoadForEdit(const std::string& path);

/// The notice that names what the trust gate held back, or "" when nothing was.
std::string HeldBackNotice(const Config& cfg);

/// text without the "tier = ..." lines of its [codegraph] and [[plugins]] tables (commented
/// lines and other tables keep theirs); whether any line was dropped.
std::pair<std::string, bool> stripLegacyMCPTierLines(std::string_view text);
/// Removes those lines from the file itself, rewriting it only when one was found. A file
/// it cannot read (or one past 16 MiB) is left alone without an error, for the load's read
/// to report.
base::Status migrateLegacyMCPTiersFile(const std::string& path);

}  // namespace tarnwick::config
