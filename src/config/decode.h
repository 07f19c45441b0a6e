// Reading TOML configuration files over a record.
//
// A file changes only what it states: a key it does not give leaves the record's value; a
// table merges key by key; a text, number, boolean or list replaces the value whole; an
// array of tables ([[providers]], [[plugins]], [[bot.connections]]) replaces the list,
// each of its tables starting from empty values; a map (agent.subagent_models,
// agent.subagent_efforts, lsp.servers) merges by key, each given key replaced whole; an
// optional value becomes present when given. Unknown keys are ignored. Every node's type
// is checked: the only conversion is an integer where a floating-point value is expected.
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "fileutil/read.h"

namespace tarnwick::config {

/// Parses TOML text; the error names the line and column of the fault.
std::expected<toml::table, base::Error> ParseTOML(std::string_view text, std::string_view path);

/// The text of a configuration file opened by fileutil::OpenRegularFile; a file past the
/// size bound fails with "read <path>: larger than 16 MiB".
std::expected<std::string, base::Error> ReadConfigText(fileutil::RegularFile& file,
                                                      const std::string& path);

/// Reads and parses a configuration file (a regular file only, of bounded size).
std::expected<toml::table, base::Error> ReadTOMLFile(const std::string& path);

/// Decodes a parsed file over cfg. On failure cfg may be partly changed: decode into a copy
/// when the record must survive a bad file.
base::Status DecodeTOML(const toml::table& file, Config& cfg);

}  // namespace tarnwick::config
