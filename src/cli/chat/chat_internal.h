// Small helpers shared by several of the package's sources; not for use outside cli/chat.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

/// The notice of an MCP action that needs an active session when there is none.
inline constexpr std::string_view kNoSession = "mcp: no active session";

/// Drops the line breaks at the end of s.
inline void trimTrailingBreaks(std::string& s) {
  while (s.ends_with('\n')) s.pop_back();
}

}  // namespace tarnwick::cli
