// One MCP server as the host starts it, and the names under which its tools and prompts
// are exposed to the model.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::config {
struct PluginEntry;
}

namespace tarnwick::plugin {

/// How long one tools/call may wait for its answer.
inline constexpr std::chrono::nanoseconds kToolCallTimeout = std::chrono::minutes(10);

/// Receives pieces of a child's standard error as they arrive, on the copying thread.
using StderrWriter = std::function<void(std::string_view)>;

/// One MCP server: how to reach it and how to present its tools. Passed and kept by value.
struct Spec {
  std::string Name;  ///< exact, case-sensitive; part of every exposed name and error text
  std::string Type;  ///< transport word, read trimmed and lower-cased; empty means stdio
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  ///< laid over the program's environment
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Dir;      ///< working directory of the child; empty means ours
  StderrWriter Stderr;  ///< optional second receiver of the child's standard error
  std::map<std::string, bool> ReadOnlyToolNames;  ///< by raw tool name
  std::string StripRawPrefix;  ///< cut from raw tool names before the exposed name is formed
  bool LowPriority = false;
  std::chrono::nanoseconds CallTimeout = kToolCallTimeout;  ///< 0 or less: no bound

  /// The server's read-only hint, or when it is false the entry of ReadOnlyToolNames.
  bool toolReadOnly(std::string_view rawName, bool hint) const;
  /// The registry name of a raw tool: StripRawPrefix cut when the name begins with it.
  std::string exposedToolName(std::string_view rawName) const;
};

/// The record a configured server starts with: the entry's environment references
/// expanded (config::ExpandedPlugin), then its name, type, command, arguments, environment,
/// URL and headers; every other field stays empty.
Spec SpecFromEntry(const config::PluginEntry& entry);

/// Type trimmed and lower-cased, "stdio" when that is empty: the word shown to the user.
std::string transportWord(const Spec& spec);

/// The 32-bit FNV-1a hash of the bytes as 8 lower-case hex digits, first 6 kept.
std::string shortNameHash(std::string_view s);

/// Runs of characters outside [A-Za-z0-9_-] become "_", "_" is trimmed from both ends,
/// empty becomes "unnamed"; a result that differs from the input gets "_" + shortNameHash
/// of the input, so different names never meet.
std::string normalizeName(std::string_view s);

/// The longest tool name the model services accept.
inline constexpr size_t kMaxToolNameBytes = 64;
/// The longest server part of a tool name: longer ones are cut, so that every server's
/// tools keep room for a recognisable start of their own names.
inline constexpr size_t kMaxServerPartBytes = 40;

/// s cut to at most max bytes: kept whole when it fits, else its first bytes (trailing "_"
/// dropped) + "_" + the first 8 hex digits of the SHA-256 of hashed. Same input, same
/// output on every start; two inputs that differ in hashed stay apart.
std::string cutWithHash(std::string_view s, size_t max, std::string_view hashed);

/// ToolPrefix(server) + normalizeName(name), at most kMaxToolNameBytes long: a longer name
/// keeps its prefix and has its tool part cut with cutWithHash over the whole uncut name.
std::string toolName(std::string_view server, std::string_view name);

/// "mcp__" + normalizeName(server) + "__": the prefix of every tool of one server. A server
/// part longer than kMaxServerPartBytes is cut with cutWithHash over itself.
std::string ToolPrefix(std::string_view server);

/// The one-line text of a failure record: white space runs collapsed to one blank and
/// trimmed, cut to 500 bytes plus "..." when longer.
std::string summarizeFailureError(const base::Error& err);

}  // namespace tarnwick::plugin
