// How the address of a remote MCP server is shown in listings: without user information,
// query or fragment, where credentials and tokens usually travel.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

/// scheme, "//", host with port, and path. Text that does not parse as a URL loses its
/// password and everything from the first "?" or "#".
std::string displayMCPURL(std::string_view raw);

}  // namespace tarnwick::cli
