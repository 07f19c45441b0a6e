// Configuration files read and parsed once per start. Several steps of one start (the
// command, the controller's build, the welcome line, the theme) each load the layered
// configuration; they share one reading of each file as long as the file on disk is
// unchanged, and a file that did change (a chat command's own write included) is read
// again.
#pragma once

#include <toml++/toml.h>

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"

namespace tarnwick::config {

/// One reading of a configuration file: its text and its parse. Shared and never changed,
/// so the table keeps the source positions its decode errors quote (a copied toml++ table
/// loses them).
struct TOMLFile {
  std::string Text;
  std::expected<toml::table, base::Error> Parsed;  ///< ParseTOML's result for Text
  bool LegacyTierLines = false;  ///< the text has "tier = ..." lines to migrate
};

/// Reads and parses the configuration file at path (a regular file of bounded size), or
/// returns the reading of an earlier call when the file is unchanged: same device, inode,
/// size and modification and change times, and modified before that reading began (a
/// write within the same clock tick would keep the times). A file read again with the same
/// text keeps its earlier parse. Fails as ReadTOMLFile does for a file it cannot read.
/// Thread-safe.
std::expected<std::shared_ptr<const TOMLFile>, base::Error> ReadTOMLFileShared(
    const std::string& path);

}  // namespace tarnwick::config
