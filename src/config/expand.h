// Expansion of ${VAR} and ${VAR:-default} references from the process environment, at the
// moment a value is used; the configuration itself keeps the references as written.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/dotenv.h"

namespace tarnwick::config {

// ExpandVars (declared in config.h): a text without "${" comes back unchanged; every
// ${NAME} or ${NAME:-default} (NAME a letter or "_", then letters, digits, "_") becomes the
// variable's value when it is set and not empty, else the default of the ":-" form, else
// the empty text. Anything else ("$NAME", "${1X}", "${X:=y}") stays as written.

/// A map with every value expanded; an empty map comes back as it is.
StringMap expandMap(const StringMap& m);

/// Adds the NAME of every ${NAME} or ${NAME:-default} reference in text to out.
void collectVarRefs(std::string_view text, VarNames& out);

/// The copy of an MCP server entry that is started: command, url, every arg and every env
/// and header value expanded; name, type, auto_start and tier copied.
PluginEntry ExpandedPlugin(const PluginEntry& p);

}  // namespace tarnwick::config
