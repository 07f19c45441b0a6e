/*
 * Keeps two small per-server records on disk under the cache directory's "mcp" folder: a schema
 * record tied to a SHA-256 fingerprint of the server's spec, and a list of recent startup
 * durations. Loading a schema treats every failure, a version other than 1 or a fingerprint
 * mismatch as a plain miss, so a changed spec forces a fresh validation. Both records are written
 * through writeAtomic (temporary file, then rename), so a reader sees either the old file or the
 * new one. RecordStartup appends to the stats file that Recommend later reads to report the p99
 * and decide whether to demote the server. With no cache directory every path is empty: saves
 * succeed without writing and loads miss.
 */
#include "plugin/cache.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/json_keys.h"
#include "base/log.h"
#include "base/store_time.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "fileutil/temp.h"
#include "plugin/decode.h"
#include "tool/args.h"

namespace tarnwick::plugin {

namespace jsonfields = config::jsonfields;

namespace {

using base::Error;
using nlohmann::json;

// 64 MiB; a larger cache file counts as unreadable rather than being parsed in part.
constexpr size_t kCacheFileLimit = 64 << 20;

// Empty when no cache directory is known, which the path helpers below pass on as "no caching".
std::string mcpDir() {
  std::string cache = config::CacheDir();
  return cache.empty() ? std::string() : fileutil::JoinPath(cache, "mcp");
}

/// The fingerprint's digest over a stream of key/value fields.
class FieldHasher {
 public:
  // Owns one EVP context for its whole life, which is why copying is deleted; the digest is
  // SHA-256.
  FieldHasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~FieldHasher() { EVP_MD_CTX_free(ctx_); }
  FieldHasher(const FieldHasher&) = delete;
  FieldHasher& operator=(const FieldHasher&) = delete;

  /// key, 0x00, value, 0x01.
  void field(std::string_view key, std::string_view value) {
    // Each key ends with 0x00 and each value with 0x01, so ("ab", "c") and ("a", "bc") feed
    // different bytes and cannot hash alike.
    static const unsigned char kSep[2] = {0x00, 0x01};
    EVP_DigestUpdate(ctx_, key.data(), key.size());
    EVP_DigestUpdate(ctx_, &kSep[0], 1);
    EVP_DigestUpdate(ctx_, value.data(), value.size());
    EVP_DigestUpdate(ctx_, &kSep[1], 1);
  }

  // Finalises the digest and renders it as lowercase hex, two characters per byte: 64 characters
  // for SHA-256.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

void writeField(FieldHasher& h, std::string_view key, std::string_view value) {
  h.field(key, value);
}

// An empty map still writes the bare key with an empty value. Otherwise each entry goes in as
// "key.name", in std::map's sorted order, so insertion order never changes the hash: Env {PATH:
// /bin} adds the field "env.PATH" = "/bin".
void writeKV(FieldHasher& h, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) {
    writeField(h, key, "");
    return;
  }
  for (const auto& [name, value] : m) writeField(h, fmt::format("{}.{}", key, name), value);
}

/// The failing step of a write: which log message names it, and the error.
struct WriteFailure {
  std::string_view step;
  Error err;
};

/// data into a new temporary file prefix*.tmp beside target, then renamed over it; the
/// temporary file is removed when a later step fails.
std::optional<WriteFailure> writeAtomic(const std::string& target, std::string_view prefix,
                                        std::string_view data) {
  // The temporary file sits in the target's own directory, so the final rename replaces the file
  // within one filesystem. Returns nullopt on success.
  std::string dir = fileutil::DirName(target);
  if (auto s = fileutil::MkdirAll(dir); !s) return WriteFailure{"mkdir", s.error()};
  auto tmp = fileutil::CreateTemp(dir, prefix, ".tmp");
  if (!tmp) return WriteFailure{"tempfile", tmp.error()};
  if (!fileutil::WriteAll(tmp->fd, data)) {
    // errno is read here, before close and unlink can overwrite it.
    Error err = fileutil::PathError("write", tmp->path, errno);
    ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return WriteFailure{"write", err};
  }
  // close is checked as well, since a write error may only surface when the file is closed.
  if (::close(tmp->fd) != 0) {
    Error err = fileutil::PathError("close", tmp->path, errno);
    ::unlink(tmp->path.c_str());
    return WriteFailure{"close", err};
  }
  if (auto s = fileutil::ReplaceFile(tmp->path, target); !s) {
    ::unlink(tmp->path.c_str());
    return WriteFailure{"rename", s.error()};
  }
  return std::nullopt;
}

/// The text of a cache file; fails for a missing, special or oversized file.
std::expected<std::string, Error> readCacheFile(const std::string& path) {
  // Truncated means the file went past kCacheFileLimit; it is reported as "file too large" instead
  // of returning the partial text.
  auto content = fileutil::ReadRegularFile(path, kCacheFileLimit);
  if (!content) return base::Fail(content.error());
  if (content->Truncated)
    return base::Fail(base::NewError(fmt::format("read {}: file too large", path)));
  return std::move(content->Text);
}

// An absent capabilities or tools field leaves that member empty. A null capability decodes as
// false, and any other non-boolean value fails the whole record.
base::Status decodeCachedSchema(const json& obj, CachedSchema& out) {
  if (auto s = readInt(obj, "version", out.Version); !s) return s;
  if (auto s = jsonfields::String(obj, "spec_hash", out.SpecHash); !s) return s;
  auto caps = readObject(obj, "capabilities");
  if (!caps) return base::Fail(caps.error());
  if (*caps) {
    for (const auto& [k, v] : (*caps)->items()) {
      if (!v.is_boolean() && !v.is_null())
        return base::Fail(base::NewError("capabilities: not a bool"));
      out.Capabilities[k] = v.is_boolean() && v.get<bool>();
    }
  }
  auto tools = readArray(obj, "tools");
  if (!tools) return base::Fail(tools.error());
  if (*tools) {
    for (const json& item : **tools) {
      // An item that passes this check but is not an object still appends an empty CachedTool.
      if (auto s = jsonfields::Object(item, "tools"); !s) return s;
      CachedTool t;
      if (item.is_object()) {
        if (auto s = jsonfields::String(item, "name", t.Name); !s) return s;
        if (auto s = jsonfields::String(item, "description", t.Description); !s) return s;
        // The schema is kept as re-encoded JSON text, which encodeCachedSchema writes back raw.
        if (const json* schema = base::FindField(item, "schema"))
          t.Schema = base::JsonEncode(*schema);
        if (auto s = jsonfields::Bool(item, "read_only", t.ReadOnly); !s) return s;
      }
      out.Tools.push_back(std::move(t));
    }
  }
  return jsonfields::String(obj, "last_validated", out.LastValidated);
}

base::Status decodeStats(const json& obj, StartupStats& out) {
  if (auto s = readInt(obj, "version", out.Version); !s) return s;
  auto samples = readArray(obj, "samples_ms");
  if (!samples) return base::Fail(samples.error());
  if (*samples) {
    for (const json& v : **samples) {
      // Only integers that fit int64 are accepted: floats and unsigned values above INT64_MAX
      // fail, with a message in the style of a JSON unmarshal error.
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
        return base::Fail(base::NewError(
            fmt::format("json: cannot unmarshal {} into field samples_ms of type int64",
                        tool::jsonTypeName(v))));
      }
      out.SamplesMs.push_back(v.get<int64_t>());
    }
  }
  return jsonfields::String(obj, "last_seen", out.LastSeen);
}

/// The statistics in the file; empty (logged unless the file is missing) when they cannot
/// be read.
StartupStats loadStats(const std::string& path) {
  auto text = readCacheFile(path);
  if (!text) {
    if (!base::Is(text.error(), base::ErrorKind::kNotExist)) {
      base::log::Warn("plugin: read startup stats failed",
                      {{"path", path}, base::log::Err(text.error())});
    }
    return {};
  }
  StartupStats stats;
  auto obj = parseRecord(*text);
  base::Status s = obj ? decodeStats(*obj, stats) : base::Status(base::Fail(obj.error()));
  if (!s) {
    base::log::Warn("plugin: parse startup stats failed",
                    {{"path", path}, base::log::Err(s.error())});
    return {};
  }
  return stats;
}

}  // namespace

// Lowercases the name, keeps [a-z0-9_-], turns each run of other bytes into one '-', then trims
// dashes at both ends. "My Server!" becomes "my-server-" and then "my-server". A name with nothing
// kept, such as "***", collapses to "-", and "_" is returned instead.
std::string slug(std::string_view name) {
  std::string lower = base::ToLower(name);
  std::string out;
  bool inRun = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "_";
  // For "--ab--", first = 2 and the last non-dash is at 3, so the length is 3 - 2 + 1 = 2 and the
  // result is "ab".
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Two names that slug alike, such as "A B" and "a-b", share one file; the fingerprint check on
// load keeps one server from using the other's schema.
std::string cachePath(std::string_view name) {
  std::string dir = mcpDir();
  return dir.empty() ? dir : fileutil::JoinPath(dir, slug(name) + ".json");
}

std::string statsPath(std::string_view name) {
  std::string dir = mcpDir();
  return dir.empty() ? dir : fileutil::JoinPath(dir, slug(name) + ".stats.json");
}

// The fields go in a fixed order and each argument is hashed separately and in sequence, so
// reordering args, or changing any command, URL, directory, env or header, gives a new fingerprint
// and invalidates the cache.
std::string SpecFingerprint(const Spec& spec) {
  FieldHasher h;
  writeField(h, "type", spec.Type);
  writeField(h, "command", spec.Command);
  writeField(h, "url", spec.URL);
  writeField(h, "dir", spec.Dir);
  for (const std::string& arg : spec.Args) writeField(h, "arg", arg);
  writeKV(h, "env", spec.Env);
  writeKV(h, "headers", spec.Headers);
  return h.hex();
}

// The schema record is indented two spaces, while the stats record below is written compact.
// Schema must already hold JSON text, because it is inserted raw.
std::string encodeCachedSchema(const CachedSchema& entry) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(entry.Version);
  w.Key("spec_hash").String(entry.SpecHash);
  w.Key("capabilities").BeginObject();
  for (const auto& [k, v] : entry.Capabilities) w.Key(k).Bool(v);
  w.EndObject();
  w.Key("tools").BeginArray();
  for (const CachedTool& t : entry.Tools) {
    w.BeginObject();
    w.Key("name").String(t.Name);
    w.Key("description").String(t.Description);
    w.Key("schema").Raw(t.Schema);
    w.Key("read_only").Bool(t.ReadOnly);
    w.EndObject();
  }
  w.EndArray();
  w.Key("last_validated").String(entry.LastValidated);
  w.EndObject();
  return base::JsonIndent(w.Take(), "  ");
}

std::string encodeStartupStats(const StartupStats& stats) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(stats.Version);
  w.Key("samples_ms").BeginArray();
  for (int64_t ms : stats.SamplesMs) w.Int(ms);
  w.EndArray();
  w.Key("last_seen").String(stats.LastSeen);
  w.EndObject();
  return w.Take();
}

// Misses are silent: no cache directory, an unreadable or undecodable file, a version other than
// 1, or a SpecHash that differs from fingerprint all give nullopt.
std::optional<CachedSchema> LoadCachedSchema(std::string_view name, std::string_view fingerprint) {
  std::string path = cachePath(name);
  if (path.empty()) return std::nullopt;
  auto text = readCacheFile(path);
  if (!text) return std::nullopt;
  auto obj = parseRecord(*text);
  if (!obj) return std::nullopt;
  CachedSchema entry;
  if (!decodeCachedSchema(*obj, entry)) return std::nullopt;
  if (entry.Version != 1 || entry.SpecHash != fingerprint) return std::nullopt;
  return entry;
}

// With no cache directory this succeeds without writing. Version is always forced to 1, and
// LastValidated is stamped with the current UTC time only when the caller left it empty.
base::Status SaveCachedSchema(std::string_view name, CachedSchema entry) {
  std::string path = cachePath(name);
  if (path.empty()) return {};
  entry.Version = 1;
  if (entry.LastValidated.empty()) entry.LastValidated = base::FormatRFC3339Nano(base::NowUTC());
  if (auto failed = writeAtomic(path, ".mcp-", encodeCachedSchema(entry))) {
    // Failures are logged at debug level and also returned, so the caller decides whether they
    // matter.
    base::log::Debug(fmt::format("plugin cache: {}", failed->step),
                     {{"name", std::string(name)}, base::log::Err(failed->err)});
    return base::Fail(failed->err);
  }
  return {};
}

// A read-modify-write of the stats file. Unreadable stats or another version start over from an
// empty version-1 record.
base::Status RecordStartup(std::string_view name, std::chrono::nanoseconds duration) {
  std::string path = statsPath(name);
  if (path.empty()) return {};
  StartupStats stats = loadStats(path);
  if (stats.Version != 1) stats = StartupStats{1, {}, {}};
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // The duration is truncated to whole milliseconds, and a negative one is recorded as 0.
  stats.SamplesMs.push_back(std::max<int64_t>(ms, 0));
  // Only the newest kStartupSamplesKept samples stay: with one sample over the limit, the oldest
  // one is erased.
  if (stats.SamplesMs.size() > kStartupSamplesKept) {
    stats.SamplesMs.erase(stats.SamplesMs.begin(),
                          stats.SamplesMs.end() - static_cast<std::ptrdiff_t>(kStartupSamplesKept));
  }
  // last_seen is written in local time, while the schema's last_validated is written in UTC.
  stats.LastSeen = base::FormatRFC3339Nano(base::NowUTC().Local());
  if (auto failed = writeAtomic(path, ".stats.", encodeStartupStats(stats))) {
    base::log::Warn("plugin: record startup stats failed",
                    {{"server", std::string(name)}, base::log::Err(failed->err)});
    return base::Fail(failed->err);
  }
  return {};
}

// Nearest-rank percentile: index = ceil(n × 0.99) − 1, with adding 0.9999999 and truncating
// standing in for ceil. For n = 10, 9.9 becomes 10 and index 9, the largest sample. For n = 100,
// 99.9999999 becomes 99 and index 98. For n = 1 the index is 0.
std::chrono::nanoseconds p99(const std::vector<int64_t>& samplesMs) {
  if (samplesMs.empty()) return std::chrono::nanoseconds(0);
  std::vector<int64_t> sorted = samplesMs;
  std::sort(sorted.begin(), sorted.end());
  auto n = static_cast<int64_t>(sorted.size());
  auto idx = static_cast<int64_t>(static_cast<double>(n) * 0.99 + 0.9999999) - 1;
  // Clamping keeps the index inside the vector whatever the floating-point rounding does.
  idx = std::clamp<int64_t>(idx, 0, n - 1);
  return std::chrono::milliseconds(sorted[static_cast<size_t>(idx)]);
}

// A budget of zero or less disables the check, and a window below 1 becomes 3. p99 is reported as
// soon as any samples exist. demote is set only when each of the last window samples is at or
// above the budget: with window 3, budget 500 ms and samples ending 620, 510, 700, the server is
// demoted, but one 480 among them prevents it.
Recommendation Recommend(std::string_view name, std::chrono::nanoseconds budget, int window) {
  if (budget <= std::chrono::nanoseconds(0)) return {};
  if (window < 1) window = 3;
  std::string path = statsPath(name);
  if (path.empty()) return {};
  StartupStats stats = loadStats(path);
  if (stats.Version != 1 || stats.SamplesMs.empty()) return {};
  Recommendation r;
  r.p99 = p99(stats.SamplesMs);
  if (stats.SamplesMs.size() < static_cast<size_t>(window)) return r;
  // The budget is truncated to whole milliseconds before comparing, so a sample equal to it counts
  // as slow.
  int64_t budgetMs = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  for (auto it = stats.SamplesMs.end() - window; it != stats.SamplesMs.end(); ++it) {
    if (*it < budgetMs) return r;
  }
  r.demote = true;
  r.message = fmt::format(
      "plugin {} has been slow {} startups in a row (last {}ms, budget {}ms); demoting to lazy "
      "this session",
      base::GoQuote(name), window, stats.SamplesMs.back(), budgetMs);
  return r;
}

}  // namespace tarnwick::plugin
