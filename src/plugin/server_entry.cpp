/*
 * Turns a configured server entry into a Spec and builds the names under which a server's tools
 * reach the model. toolName joins ToolPrefix and normalizeName, and both use cutWithHash when a
 * part would pass kMaxToolNameBytes or kMaxServerPartBytes. A name that was changed or cut carries
 * a hash of its input, and every step is a pure function, so the same server and tool give the
 * same name on every start.
 */
#include "plugin/server_entry.h"

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/text.h"
#include "config/config.h"
#include "config/expand.h"

namespace tarnwick::plugin {

namespace {

bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

constexpr size_t kFailureTextMax = 500;

}  // namespace

bool Spec::toolReadOnly(std::string_view rawName, bool hint) const {
  // A true hint from the server wins; otherwise only an entry set to true in ReadOnlyToolNames
  // marks the tool read-only, and a name missing from the map counts as false.
  if (hint) return true;
  auto it = ReadOnlyToolNames.find(std::string(rawName));
  return it != ReadOnlyToolNames.end() && it->second;
}

std::string Spec::exposedToolName(std::string_view rawName) const {
  if (!StripRawPrefix.empty() && rawName.starts_with(StripRawPrefix)) {
    rawName.remove_prefix(StripRawPrefix.size());
  }
  return toolName(Name, rawName);
}

std::string transportWord(const Spec& spec) {
  std::string word = base::AsciiLower(base::TrimSpace(spec.Type));
  return word.empty() ? "stdio" : word;
}

std::string shortNameHash(std::string_view s) {
  // FNV-1a: each byte is xored into the hash, which is then multiplied by the prime, wrapping
  // modulo 2^32.
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h).substr(0, 6);
}

std::string normalizeName(std::string_view s) {
  std::string out;
  bool inRun = false;
  for (char c : s) {
    if (nameByte(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  // Leading and trailing '_' go whether they came from the input or from a replaced run; e.g. "my
  // server!" becomes "my_server_" and then "my_server", which differs from the input and so gets
  // "_" plus its hash.
  size_t first = out.find_first_not_of('_');
  out = first == std::string::npos ? std::string()
                                   : out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out.empty()) out = "unnamed";
  if (out == s) return out;
  return out + "_" + shortNameHash(s);
}

std::string cutWithHash(std::string_view s, size_t max, std::string_view hashed) {
  if (s.size() <= max) return std::string(s);
  std::string suffix = "_" + base::Sha256Hex(hashed, 8);
  // With max 50 and the 9-byte suffix ("_" plus 8 hex digits), the first 41 bytes are kept before
  // trailing '_' are dropped.
  std::string_view kept = s.substr(0, max > suffix.size() ? max - suffix.size() : 0);
  // No "__" at the cut: it would read as the separator of server and tool.
  while (kept.ends_with('_')) kept.remove_suffix(1);
  return std::string(kept) + suffix;
}

std::string toolName(std::string_view server, std::string_view name) {
  std::string prefix = ToolPrefix(server);
  std::string full = prefix + normalizeName(name);
  // The prefix is at most 47 bytes (5 + 40 + 2), so a cut name keeps at least 17 bytes for its
  // tool part.
  if (full.size() <= kMaxToolNameBytes) return full;
  std::string_view tool = std::string_view(full).substr(prefix.size());
  return prefix + cutWithHash(tool, kMaxToolNameBytes - prefix.size(), full);
}

std::string ToolPrefix(std::string_view server) {
  std::string part = normalizeName(server);
  return "mcp__" + cutWithHash(part, kMaxServerPartBytes, part) + "__";
}

std::string summarizeFailureError(const base::Error& err) {
  std::string msg = err.message();
  std::string out;
  for (std::string_view word : base::Fields(msg)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (out.size() > kFailureTextMax) out = out.substr(0, kFailureTextMax) + "...";
  return out;
}

Spec SpecFromEntry(const config::PluginEntry& entry) {
  config::PluginEntry e = config::ExpandedPlugin(entry);
  Spec s;
  s.Name = std::move(e.Name);
  s.Type = std::move(e.Type);
  s.Command = std::move(e.Command);
  s.Args = std::move(e.Args);
  s.Env = std::move(e.Env);
  s.URL = std::move(e.URL);
  s.Headers = std::move(e.Headers);
  return s;
}

}  // namespace tarnwick::plugin
