// Two small per-user files per MCP server: the schema cache (the tools an eager start
// listed, with a fingerprint of the fields that launched the server) and the start-up
// statistics (the last 20 eager start durations), both under <CacheDir>/mcp.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugin/server_entry.h"

namespace tarnwick::plugin {

/// Samples the statistics keep.
inline constexpr size_t kStartupSamplesKept = 20;

/// One cached tool; JSON keys "name", "description", "schema", "read_only" in that order.
struct CachedTool {
  std::string Name;  ///< the raw name, before any prefix cut
  std::string Description;
  std::string Schema;  ///< the canonical argument schema, raw JSON
  bool ReadOnly = false;
};

/// The schema cache of one server; JSON keys "version", "spec_hash", "capabilities",
/// "tools", "last_validated" in that order.
struct CachedSchema {
  int64_t Version = 0;
  std::string SpecHash;
  std::map<std::string, bool> Capabilities;
  std::vector<CachedTool> Tools;
  std::string LastValidated;  ///< RFC 3339 in UTC; empty means not set yet
};

/// The start-up statistics of one server; JSON keys "version", "samples_ms", "last_seen".
struct StartupStats {
  int64_t Version = 0;
  std::vector<int64_t> SamplesMs;
  std::string LastSeen;  ///< RFC 3339, local time with its offset
};

/// The name in lower case with runs outside [a-z0-9_-] as "-", "-" trimmed, "_" when empty.
std::string slug(std::string_view name);
/// <CacheDir>/mcp/<slug>.json and <slug>.stats.json; empty without a cache folder.
std::string cachePath(std::string_view name);
std::string statsPath(std::string_view name);

/// SHA-256 over the launch fields (type, command, url, dir, args, env, headers) as 64
/// lower-case hex digits; the name and the presentation fields do not enter it.
std::string SpecFingerprint(const Spec& spec);

/// The cache entry of the server when it exists, decodes, has version 1 and the given
/// fingerprint; silently nothing otherwise.
std::optional<CachedSchema> LoadCachedSchema(std::string_view name, std::string_view fingerprint);

/// Writes the entry (version 1, the time filled in when unset) as two-space indented JSON
/// through a temporary file and a rename. No cache folder: nothing and no error.
base::Status SaveCachedSchema(std::string_view name, CachedSchema entry);

/// Adds one sample (whole milliseconds, negatives as 0), keeps the last 20, stamps the
/// local time and writes the file compactly through a temporary file and a rename.
base::Status RecordStartup(std::string_view name, std::chrono::nanoseconds duration);

/// Whether each of the last window (3 when below 1) samples took at least the budget; with
/// the 99th-percentile duration and, when demoting, the message for the user.
struct Recommendation {
  bool demote = false;
  std::chrono::nanoseconds p99{0};
  std::string message;
};
Recommendation Recommend(std::string_view name, std::chrono::nanoseconds budget, int window);

/// The 99th percentile of the samples (the largest of up to 100), as a duration.
std::chrono::nanoseconds p99(const std::vector<int64_t>& samplesMs);

/// The exact bytes of the two files.
std::string encodeCachedSchema(const CachedSchema& entry);
std::string encodeStartupStats(const StartupStats& stats);

}  // namespace tarnwick::plugin
