// MCP server declarations in JSON: the project's .mcp.json (the shape many MCP clients
// share), its conversion into plugin entries, the rule that adds them to the configured
// servers, and the writer that rewrites a .mcp.json in place.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// The largest .mcp.json read: a declaration file holds a few servers; anything this large
/// is not one.
inline constexpr size_t kMaxMCPJSONBytes = 16 << 20;

/// One server declaration. Every key is optional; unknown keys are ignored.
struct mcpServerSpec {
  std::string Type;               // "type": as written, not validated
  std::string Command;            // "command"
  std::vector<std::string> Args;  // "args"
  StringMap Env;                  // "env"
  std::string URL;                // "url"
  StringMap Headers;              // "headers"
  std::optional<bool> AutoStart;  // "auto_start": absent or null is unset

  bool operator==(const mcpServerSpec&) const = default;
};

/// Declarations by server name, in ascending byte order of name.
using mcpServerSpecs = std::map<std::string, mcpServerSpec>;

/// Decodes one declaration object (null gives the empty declaration).
std::expected<mcpServerSpec, base::Error> decodeMCPServerSpec(const nlohmann::json& v);
/// Decodes one declaration from its JSON text.
std::expected<mcpServerSpec, base::Error> decodeMCPServerSpecText(std::string_view text);
/// Decodes the object-valued field key of obj as declarations by name (absent or null:
/// none). A value of the wrong type anywhere fails the whole field.
std::expected<mcpServerSpecs, base::Error> decodeMCPServerSpecs(const nlohmann::json& obj,
                                                                std::string_view key);

/// The servers of the .mcp.json at path, by name; a missing file gives none. Any other
/// failure to read or decode: "mcp config <path>: <cause>".
std::expected<std::vector<PluginEntry>, base::Error> loadMCPJSON(const std::string& path);

/// The converted declarations whose names are not in skip, in ascending order of name.
std::vector<PluginEntry> specsToEntries(const mcpServerSpecs& specs,
                                        const std::set<std::string>& skip = {});
/// name and the declaration's fields copied, tier empty, command line normalised.
PluginEntry pluginEntryFromMCPSpec(const std::string& name, const mcpServerSpec& spec);
/// name and the declaration's fields, command line as written, tier empty.
PluginEntry pluginFromMCPServerSpec(const std::string& name, const mcpServerSpec& spec);

/// Appends each entry whose name no configured plugin (nor an earlier entry) has: a JSON
/// declaration never replaces a configured server.
void mergeMCPJSON(Config& cfg, const std::vector<PluginEntry>& entries);

/// A .mcp.json document held for rewriting: each top-level key with its value as raw JSON
/// text, kept as written (its own key order, its own number spellings).
using MCPJSONDocument = std::map<std::string, std::string>;

/// Splits the text of a JSON object into its members (a later duplicate key wins).
std::expected<MCPJSONDocument, base::Error> parseMCPJSONDocument(std::string_view text);

/// The members as the text of one JSON object: keys in ascending order, values as held
/// (an empty value as null).
std::string encodeMCPJSONObject(const MCPJSONDocument& doc);

/// Rewrites path with the document: two-space indent, top-level keys in ascending order,
/// each value re-indented in its own order, "<" ">" "&" U+2028 U+2029 escaped inside
/// strings, each invalid UTF-8 byte written as \ufffd, one final "\n". Written to a
/// ".mcp.*.json.tmp" file beside the target (mode 0600), then moved over it.
base::Status writeMCPJSON(const std::string& path, const MCPJSONDocument& doc);

/// Stores m under key as a JSON object with its keys in order; an empty map removes key.
void setMCPJSONStringMap(MCPJSONDocument& obj, const std::string& key, const StringMap& m);
/// Stores text under key as a JSON string; an empty text removes key.
void setMCPJSONString(MCPJSONDocument& obj, const std::string& key, std::string_view text);

}  // namespace tarnwick::config
