/*
 * Keeps conversation logs as branches: each log X.jsonl may have a sidecar X.jsonl.meta that holds
 * its BranchMeta as indented JSON. Loading treats a missing sidecar as no metadata. Saving fills
 * the id from the file name and any zero timestamps, then writes through a locked temporary that
 * replaces the sidecar. ListSessions and ListBranches both go through listLogs, which scans the
 * directory, reads each log's preview and sidecar in parallel and drops logs with no user message.
 * The two listings differ in the time they sort by and in whether an unreadable sidecar hides a
 * log.
 */
#include "agent/branch.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/handoff.h"
#include "agent/log_file.h"
#include "agent/log_lock.h"
#include "agent/log_reader.h"
#include "agent/store_fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/threads.h"
#include "fileutil/replace.h"
#include "fileutil/temp.h"

namespace tarnwick::agent {

namespace {

// Texts of up to 80 runes are kept whole; longer ones are cut to 77 runes plus "…", which makes 78
// runes.
constexpr size_t kPreviewMax = 80;
constexpr size_t kPreviewCut = 77;

// Empty strings and zero numbers are left out, while id and both times are always written.
void writeMetaFields(base::JsonWriter& w, const BranchMeta& m) {
  w.Key("id").String(m.ID);
  if (!m.Name.empty()) w.Key("name").String(m.Name);
  if (!m.ParentID.empty()) w.Key("parent_id").String(m.ParentID);
  if (m.ForkTurn != 0) w.Key("fork_turn").Int(m.ForkTurn);
  if (m.ForkMessageIndex != 0) w.Key("fork_message_index").Int(m.ForkMessageIndex);
  w.Key("created_at").String(FormatRFC3339Nano(m.CreatedAt));
  w.Key("updated_at").String(FormatRFC3339Nano(m.UpdatedAt));
  if (!m.Scope.empty()) w.Key("scope").String(m.Scope);
  if (!m.WorkspaceRoot.empty()) w.Key("workspace_root").String(m.WorkspaceRoot);
  if (!m.TopicID.empty()) w.Key("topic_id").String(m.TopicID);
  if (!m.TopicTitle.empty()) w.Key("topic_title").String(m.TopicTitle);
}

// The message names the JSON type found, the BranchMeta field and the expected type.
base::Error typeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into Go struct field BranchMeta.{} of type {}",
                  v.type_name(), field, type));
}

base::Status readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(typeError(*it, key, "string"));
  out = it->get<std::string>();
  return {};
}

// Signed integers are accepted, and so are unsigned ones up to INT64_MAX; a float such as 3.0, or
// a larger unsigned value, is a type error.
base::Status readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  return std::unexpected(typeError(*it, key, "int"));
}

// A string value is parsed as RFC 3339, and a parse failure is returned unchanged.
base::Status readTime(const nlohmann::json& obj, const char* key, StoreTime& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(typeError(*it, key, "time.Time"));
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

std::expected<BranchMeta, base::Error> decodeMeta(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return std::unexpected(parsed.error());
  BranchMeta m;
  // A JSON null decodes to an empty BranchMeta; any other non-object is rejected.
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) {
    return std::unexpected(base::NewError(fmt::format(
        "json: cannot unmarshal {} into Go value of type agent.BranchMeta", parsed->type_name())));
  }
  const nlohmann::json& o = *parsed;
  // Every reader in the list runs before the loop checks any of them, so m may be partly filled.
  // The first error in list order is the one returned, and m is then discarded.
  for (base::Status s :
       {readText(o, "id", m.ID), readText(o, "name", m.Name), readText(o, "parent_id", m.ParentID),
        readInt(o, "fork_turn", m.ForkTurn), readInt(o, "fork_message_index", m.ForkMessageIndex),
        readTime(o, "created_at", m.CreatedAt), readTime(o, "updated_at", m.UpdatedAt),
        readText(o, "scope", m.Scope), readText(o, "workspace_root", m.WorkspaceRoot),
        readText(o, "topic_id", m.TopicID), readText(o, "topic_title", m.TopicTitle)}) {
    if (!s) return std::unexpected(s.error());
  }
  return m;
}

// Writes a temporary file, syncs it, closes it and then replaces metaPath with it, so a reader
// sees either the old sidecar or the whole new one.
base::Status writeSidecar(const std::string& metaPath, std::string_view bytes) {
  std::string dir = DirOf(metaPath);
  if (auto s = MkdirAll(dir); !s) return s;
  auto tmp = CreateLockedTemp(dir, ".branch.", ".tmp");
  if (!tmp) return std::unexpected(tmp.error());
  // A second descriptor keeps the temporary locked after the checked close, until it is
  // renamed: the sweeps of listings and log claims remove only leftovers nobody holds.
  const int hold = ::dup(tmp->fd);
  // Runs on every failure path: it removes the temporary and releases the extra descriptor.
  auto discard = [&] {
    ::unlink(tmp->path.c_str());
    if (hold >= 0) ::close(hold);
  };
  bool ok = WriteAll(tmp->fd, bytes);
  // errno is saved right away, since the later system calls may overwrite it.
  int err = errno;
  if (ok && ::fsync(tmp->fd) != 0) {
    ok = false;
    err = errno;
  }
  // A close failure counts only when the write and the sync succeeded, so the first error is the
  // one reported.
  if (::close(tmp->fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    discard();
    return std::unexpected(fileutil::PathError("write", tmp->path, err));
  }
  if (auto s = fileutil::ReplaceFile(tmp->path, metaPath); !s) {
    discard();
    return s;
  }
  if (hold >= 0) ::close(hold);
  return {};
}

// Counts and cuts by runes rather than bytes, so a multibyte character is never split.
std::string previewOf(std::string_view text) {
  if (base::RuneCount(text) <= kPreviewMax) return std::string(text);
  std::string out;
  size_t i = 0;
  for (size_t n = 0; n < kPreviewCut; ++n) {
    base::DecodedRune r = base::DecodeRune(text, i);
    base::AppendRune(out, r.rune);
    i += r.size;
  }
  return out + "…";
}

// One log of the directory with what both listings need of it.
struct LogEntry {
  std::string path;
  StoreTime mtime;  // UTC
  Preview preview;
  // An empty optional means the log has no sidecar; an error means the sidecar could not be read
  // or decoded.
  std::expected<std::optional<BranchMeta>, base::Error> meta;
};

constexpr size_t kMaxListingThreads = 8;

// The cores this process may run on (its affinity, as taskset sets it), at most 8.
size_t listingThreads() { return std::min(base::UsableProcessors(), kMaxListingThreads); }

// Runs work(i) for every i below n on up to `threads` threads, the caller's among them.
// work must not throw.
void forEachIndex(size_t n, size_t threads, const std::function<void(size_t)>& work) {
  // Each index is claimed exactly once through the shared counter. The helper jthreads join when
  // the vector is destroyed, so the function returns only after all work is done. With n or
  // threads equal to 0 or 1, the caller works alone.
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < std::min(threads, n); ++t) helpers.emplace_back(drain);
  drain();
}

// The candidate logs of a directory in name order: names ending exactly in ".jsonl" that
// are not directories. Leftovers of killed saves and released lock files that no live
// program holds are removed on the way.
std::expected<std::vector<LogEntry>, base::Error> candidateLogs(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) {
    // A missing directory lists as empty rather than failing.
    if (errno == ENOENT) return std::vector<LogEntry>{};
    return std::unexpected(fileutil::PathError("open", directory, errno));
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Leftovers are removed and then skipped before the suffix test, whatever their names end in.
    if (IsSaveLeftoverName(name)) {
      RemoveIfUnheld(JoinPath(directory, name));
      continue;
    }
    names.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(dir);
  // Sorting by name makes the order independent of the order readdir returns.
  std::sort(names.begin(), names.end());
  std::vector<LogEntry> logs;
  for (const auto& [name, type] : names) {
    size_t dot = name.rfind('.');
    // Only the last extension counts: "a.jsonl.meta" and "a.JSONL" are skipped.
    if (dot == std::string::npos || std::string_view(name).substr(dot) != ".jsonl") continue;
    // d_type may be DT_UNKNOWN, in which case the lstat in readLog catches directories.
    if (type == DT_DIR) continue;
    logs.push_back(LogEntry{JoinPath(directory, name), {}, {}, std::optional<BranchMeta>()});
  }
  return logs;
}

// Reads one candidate: its file time, preview and sidecar. Turns stays 0 (the log is left
// out) when the entry is a directory or cannot be examined.
void readLog(LogEntry& log) {
  // Any exception leaves the entry with 0 turns, so it is dropped from the listing instead of
  // failing it.
  try {
    struct stat st {};
    if (::lstat(log.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    log.mtime = ModTimeUTC(st);
    log.preview = previewSession(log.path);
    // The sidecar is read only for logs that will be kept.
    if (log.preview.Turns > 0) log.meta = LoadBranchMeta(log.path);
  } catch (...) {
    log.preview = Preview{};  // what cannot be read is not listed
  }
}

// The logs of the directory that have a user message, in name order; read in parallel.
std::expected<std::vector<LogEntry>, base::Error> listLogs(const std::string& directory) {
  auto logs = candidateLogs(directory);
  if (!logs) return logs;
  // Each worker writes only its own entry, so the entries need no lock.
  forEachIndex(logs->size(), listingThreads(), [&](size_t i) { readLog((*logs)[i]); });
  std::erase_if(*logs, [](const LogEntry& log) { return log.preview.Turns == 0; });
  return logs;
}

}  // namespace

// Any value other than "project", including empty, means "global".
std::string BranchMeta::DefaultScope() const { return Scope == "project" ? "project" : "global"; }

// The base name up to its last dot, so "/s/abc.jsonl" gives "abc"; a name with no dot is used
// whole.
std::string BranchID(std::string_view logPath) {
  if (logPath.empty()) return {};
  std::string base = BaseOf(logPath);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

// "x.jsonl" gives "x.jsonl.meta"; an empty path gives an empty result, which callers treat as no
// sidecar or as an error.
std::string BranchMetaPath(std::string_view logPath) {
  if (logPath.empty()) return {};
  return std::string(logPath) + ".meta";
}

std::string EncodeBranchMeta(const BranchMeta& meta) {
  base::JsonWriter w;
  w.BeginObject();
  writeMetaFields(w, meta);
  w.EndObject();
  return base::JsonIndent(w.str(), "  ") + "\n";
}

// Unlike EncodeBranchMeta, this writes compact JSON and adds Path, ModTime, Preview and Turns
// after the meta fields.
std::string EncodeBranchInfo(const BranchInfo& info) {
  base::JsonWriter w;
  w.BeginObject();
  writeMetaFields(w, info.Meta);
  w.Key("Path").String(info.Path);
  w.Key("ModTime").String(FormatRFC3339Nano(info.ModTime));
  w.Key("Preview").String(info.Preview);
  w.Key("Turns").Int(info.Turns);
  w.EndObject();
  return w.Take();
}

// A missing sidecar gives an empty optional rather than an error, and other read errors are passed
// on. Decode errors are wrapped with the sidecar path, and an empty id is filled from the log
// name.
std::expected<std::optional<BranchMeta>, base::Error> LoadBranchMeta(const std::string& logPath) {
  std::string metaPath = BranchMetaPath(logPath);
  if (metaPath.empty()) return std::optional<BranchMeta>();
  auto data = ReadFileBytes(metaPath);
  if (!data) {
    if (base::Is(data.error(), base::ErrorKind::kNotExist)) return std::optional<BranchMeta>();
    return std::unexpected(data.error());
  }
  auto meta = decodeMeta(*data);
  if (!meta) {
    return std::unexpected(
        base::Wrap(fmt::format("decode branch meta {}", metaPath), meta.error()));
  }
  if (meta->ID.empty()) meta->ID = BranchID(logPath);
  return std::optional<BranchMeta>(std::move(*meta));
}

// Fills the id and a zero CreatedAt. UpdatedAt becomes now when touch is set or when it is zero.
// The filled meta is returned even when the write fails, together with the error.
SavedBranchMeta saveBranchMeta(const std::string& logPath, BranchMeta meta, bool touch) {
  std::string metaPath = BranchMetaPath(logPath);
  if (metaPath.empty()) return {std::move(meta), base::NewError("empty session path")};
  StoreTime now = NowUTC();
  if (meta.ID.empty()) meta.ID = BranchID(logPath);
  if (meta.CreatedAt.IsZero()) meta.CreatedAt = now;
  if (touch || meta.UpdatedAt.IsZero()) meta.UpdatedAt = now;
  base::Status s = writeSidecar(metaPath, EncodeBranchMeta(meta));
  return {std::move(meta), s ? base::Error() : s.error()};
}

base::Status SaveBranchMeta(const std::string& logPath, const BranchMeta& meta) {
  SavedBranchMeta saved = saveBranchMeta(logPath, meta, true);
  if (saved.Err) return std::unexpected(saved.Err);
  return {};
}

// An existing sidecar is returned unchanged. Otherwise one is created whose two times are the
// log's modification time, or now when stat fails, and touch is false so those times are kept.
std::expected<BranchMeta, base::Error> EnsureBranchMeta(const std::string& logPath) {
  if (logPath.empty()) return std::unexpected(base::NewError("empty session path"));
  auto loaded = LoadBranchMeta(logPath);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->has_value()) return **loaded;
  struct stat st {};
  StoreTime t = ::stat(logPath.c_str(), &st) == 0 ? ModTimeUTC(st) : NowUTC();
  BranchMeta meta;
  meta.ID = BranchID(logPath);
  meta.CreatedAt = t;
  meta.UpdatedAt = t;
  SavedBranchMeta saved = saveBranchMeta(logPath, std::move(meta), false);
  if (saved.Err) return std::unexpected(saved.Err);
  return saved.Meta;
}

// When no sidecar exists yet, this writes twice: once to create it and once to set UpdatedAt.
base::Status TouchBranchMeta(const std::string& logPath) {
  auto meta = EnsureBranchMeta(logPath);
  if (!meta) return std::unexpected(meta.error());
  meta->UpdatedAt = NowUTC();
  SavedBranchMeta saved = saveBranchMeta(logPath, std::move(*meta), false);
  if (saved.Err) return std::unexpected(saved.Err);
  return {};
}

// An unreadable log keeps Turns at 0 and so is never listed. The callback sets the preview from
// each user message it receives, after HandoffTask and trimming, and reports whether that preview
// is non-empty.
Preview previewSession(const std::string& logPath) {
  Preview out;
  auto data = ReadLogFile(logPath);
  if (!data) return out;
  out.Turns = CountUserMessages(*data, [&](const std::string& text) {
    out.Text = previewOf(base::TrimSpace(HandoffTask(text)));
    return !out.Text.empty();
  });
  return out;
}

std::expected<std::vector<SessionInfo>, base::Error> ListSessions(const std::string& directory) {
  auto logs = listLogs(directory);
  if (!logs) return std::unexpected(logs.error());
  std::vector<SessionInfo> out;
  for (LogEntry& log : *logs) {
    SessionInfo info;
    info.Path = log.path;
    info.Preview = std::move(log.preview.Text);
    info.Turns = log.preview.Turns;
    info.CreatedAt = info.LastActivityAt = log.mtime.Local();
    info.Scope = "global";
    // An unreadable sidecar is ignored here, and the log is still listed with its file time and
    // the "global" scope.
    if (log.meta && log.meta->has_value()) {
      const BranchMeta& m = **log.meta;
      if (!m.CreatedAt.IsZero()) info.CreatedAt = m.CreatedAt;
      if (!m.UpdatedAt.IsZero()) info.LastActivityAt = m.UpdatedAt;
      info.Scope = m.DefaultScope();
      info.WorkspaceRoot = m.WorkspaceRoot;
      info.TopicID = m.TopicID;
      info.TopicTitle = m.TopicTitle;
    }
    info.ModTime = info.LastActivityAt;
    out.push_back(std::move(info));
  }
  // Newest activity comes first, with ties ordered by path.
  std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (!a.LastActivityAt.Equal(b.LastActivityAt)) return a.LastActivityAt.After(b.LastActivityAt);
    return a.Path < b.Path;
  });
  return out;
}

std::expected<std::vector<BranchInfo>, base::Error> ListBranches(const std::string& directory) {
  auto logs = listLogs(directory);
  if (!logs) return std::unexpected(logs.error());
  std::vector<BranchInfo> out;
  for (LogEntry& log : *logs) {
    // A log whose sidecar failed to load is left out of the branch list.
    if (!log.meta) continue;
    BranchInfo info;
    if (log.meta->has_value()) {
      info.Meta = std::move(**log.meta);
    } else {
      // Without a sidecar, the id comes from the file name and both times are the UTC file time,
      // while ModTime below is local.
      info.Meta.ID = BranchID(log.path);
      info.Meta.CreatedAt = info.Meta.UpdatedAt = log.mtime;
    }
    info.Path = log.path;
    info.ModTime = log.mtime.Local();
    info.Preview = std::move(log.preview.Text);
    info.Turns = log.preview.Turns;
    out.push_back(std::move(info));
  }
  // Oldest creation time comes first, with ties ordered by id.
  std::sort(out.begin(), out.end(), [](const BranchInfo& a, const BranchInfo& b) {
    if (!a.Meta.CreatedAt.Equal(b.Meta.CreatedAt)) return a.Meta.CreatedAt.Before(b.Meta.CreatedAt);
    return a.Meta.ID < b.Meta.ID;
  });
  return out;
}

}  // namespace tarnwick::agent
