// Reading the words of "mcp add" (the command line's and the chat's) into one MCP server
// entry.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::cli {

/// Fills entry from the words after "add": the server name, then flags (--http,
/// --streamable-http, --sse, --env K=V, --header K=V; a value inline after "=" or as the
/// next word), then the command, whose following words are all its arguments. Fails with
/// one "mcp add: ..." message; an --env or --header pair that stores a credential in
/// clear (rather than as a ${NAME} reference) is refused, so that no literal secret
/// reaches a configuration file whichever front end adds the entry. AutoStart and Tier
/// are left as they were.
base::Status parseMCPAdd(const std::vector<std::string>& words, config::PluginEntry& entry);

}  // namespace tarnwick::cli
