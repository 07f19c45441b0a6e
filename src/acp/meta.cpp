/*
 * Keeps a session's metadata file beside its transcript: where that file sits, how it is encoded
 * and decoded, how it is saved and listed, how a title is taken from the history, and how all of a
 * session's files are removed. Saving goes through writeTemp and then ReplaceFile, so readers see
 * either the old file or the new one. listACPMetas finds files by their ".acp.json" suffix, keeps
 * only those with a transcript beside them, and reads each one through loadACPMeta.
 * metadataForLoadedSession prefers a stored record and falls back to one built from the log.
 */
#include "acp/meta.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "agent/branch.h"
#include "agent/log_lock.h"
#include "agent/subagent_store.h"
#include "base/json.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "fileutil/temp.h"

namespace tarnwick::acp {

namespace {

namespace jf = config::jsonfields;

constexpr std::string_view kMetaSuffix = ".acp.json";
// A metadata file holds a few short fields; anything far larger is not one of ours.
constexpr size_t kMaxMetaBytes = 1 << 20;
// Longer titles are cut to 77 code points plus "...", which makes them exactly 80.
constexpr size_t kTitleRunes = 80;

// The index where the extension of path begins (its last dot after the last slash or
// backslash), or npos when it has none.
size_t extStart(std::string_view path) {
  // A dot before the last separator is not an extension: for "/a.b/c" the dot is at 2 and the
  // slash at 4, so this gives npos and acpMetaPath appends to the whole path.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return dot;
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos && slash > dot) return std::string_view::npos;
  return dot;
}

base::Status readTime(const nlohmann::json& obj, std::string_view key, base::StoreTime& out) {
  const nlohmann::json* v = jf::Field(obj, key);
  // An absent or null member leaves out untouched, which keeps it as the zero, unset time.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return base::Fail(
        base::NewError(fmt::format("json: cannot unmarshal {} into field {} of type time",
                                   v->type_name(), base::GoQuote(key))));
  }
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return base::Fail(t.error());
  out = *t;
  return {};
}

// ENOTDIR also counts as gone, as when a component of the path is a regular file.
bool isNotExist(int err) { return err == ENOENT || err == ENOTDIR; }

// Removes one file; one that is already gone is no failure.
base::Status removeIfPresent(const std::string& path) {
  // errno is read only when remove failed, because the success test short-circuits.
  if (::remove(path.c_str()) == 0 || isNotExist(errno)) return {};
  return base::Fail(fileutil::PathError("remove", path, errno));
}

base::Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A missing tree is no failure, so deleting a session that never had a checkpoint still
  // succeeds.
  if (!ec || isNotExist(ec.value())) return {};
  return base::Fail(fileutil::PathError("unlinkat", path, ec.value()));
}

// Writes data to a new temporary file in dir and returns its path; the file is gone
// again when this fails. The file sits beside conversation logs, whose claims sweep away
// temporaries nobody holds: *hold keeps it locked until the caller closes it after the
// rename (-1 when nothing is held).
std::expected<std::string, base::Error> writeTemp(const std::string& dir, std::string_view data,
                                                  int* hold) {
  auto tmp = agent::CreateLockedTemp(dir, ".acp-session.", ".tmp");
  if (!tmp) return base::Fail(tmp.error());
  *hold = ::dup(tmp->fd);
  bool ok = fileutil::WriteAll(tmp->fd, data);
  // errno is saved right after the write, before close can overwrite it.
  int err = errno;
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (::close(tmp->fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp->path.c_str());
    if (*hold >= 0) ::close(*hold);
    *hold = -1;
    return base::Fail(fileutil::PathError("write", tmp->path, err));
  }
  return tmp->path;
}

}  // namespace

std::string formatMetaTime(const base::StoreTime& t) { return base::FormatRFC3339Nano(t); }

SessionInfo acpSessionMeta::info(const nlohmann::json& extra) const {
  SessionInfo out;
  out.sessionId = sessionId;
  out.cwd = cwd;
  out.title = title;
  // A zero updatedAt leaves the field empty; the listing then omits it and sorts that session
  // last.
  if (!updatedAt.IsZero()) out.updatedAt = formatMetaTime(updatedAt);
  out.meta = extra;
  return out;
}

std::string encodeACPMeta(const acpSessionMeta& m) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("sessionId").String(m.sessionId);
  w.Key("cwd").String(m.cwd);
  if (!m.title.empty()) w.Key("title").String(m.title);
  w.Key("createdAt").String(formatMetaTime(m.createdAt));
  w.Key("updatedAt").String(formatMetaTime(m.updatedAt));
  w.EndObject();
  // The trailing line feed is part of the file's bytes.
  return base::JsonIndent(w.str()) + "\n";
}

std::expected<acpSessionMeta, base::Error> decodeACPMeta(std::string_view data) {
  auto v = base::ParseJson(data);
  if (!v) return base::Fail(v.error());
  if (auto st = jf::Object(*v, "acpSessionMeta"); !st) return base::Fail(st.error());
  acpSessionMeta m;
  // A JSON null gets past the object check and yields an all-empty record.
  if (v->is_null()) return m;
  // Reads the three string members in turn; the first one of the wrong type ends the decode.
  for (auto [key, dst] : {std::pair{"sessionId", &m.sessionId}, std::pair{"cwd", &m.cwd},
                          std::pair{"title", &m.title}}) {
    if (auto st = jf::String(*v, key, *dst); !st) return base::Fail(st.error());
  }
  if (auto st = readTime(*v, "createdAt", m.createdAt); !st) return base::Fail(st.error());
  if (auto st = readTime(*v, "updatedAt", m.updatedAt); !st) return base::Fail(st.error());
  return m;
}

std::string acpMetaPath(std::string_view transcript) {
  if (transcript.empty()) return {};
  // "/s/abc.jsonl" gives "/s/abc.acp.json"; a transcript without an extension just gets the suffix
  // appended.
  return std::string(transcript.substr(0, extStart(transcript))) + std::string(kMetaSuffix);
}

std::string checkpointPath(std::string_view transcript) {
  // Only ".jsonl" is stripped: "x.json" becomes "x.json.ckpt".
  if (transcript.ends_with(".jsonl")) transcript.remove_suffix(6);
  return std::string(transcript) + ".ckpt";
}

std::string sessionIDFromTranscript(std::string_view transcript) {
  while (transcript.size() > 1 && transcript.back() == '/') transcript.remove_suffix(1);
  if (auto slash = transcript.rfind('/');
      slash != std::string_view::npos && transcript.size() > 1) {
    transcript.remove_prefix(slash + 1);
  }
  // Only the last extension goes: "/d/a.b.jsonl" gives "a.b".
  if (auto dot = transcript.rfind('.'); dot != std::string_view::npos) {
    transcript = transcript.substr(0, dot);
  }
  return std::string(transcript);
}

std::string transcriptPath(std::string_view sessionDir, std::string_view id) {
  return fileutil::JoinPath(sessionDir, std::string(id) + ".jsonl");
}

bool sessionFileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as present.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::expected<std::optional<acpSessionMeta>, base::Error> loadACPMeta(std::string_view transcript) {
  std::string path = acpMetaPath(transcript);
  if (path.empty()) return std::nullopt;
  auto data = fileutil::ReadRegularFile(path, kMaxMetaBytes);
  if (!data) {
    if (base::Is(data.error(), base::ErrorKind::kNotExist)) return std::nullopt;
    return base::Fail(data.error());
  }
  auto wrap = [&](const base::Error& cause) {
    return base::Fail(base::WithCause(
        fmt::format("decode ACP session metadata {}: {}", path, cause.message()), cause));
  };
  // A file over kMaxMetaBytes is rejected rather than decoded from a partial read.
  if (data->Truncated) return wrap(base::NewError("file exceeds 1 MiB"));
  auto m = decodeACPMeta(data->Text);
  if (!m) return wrap(m.error());
  return std::optional<acpSessionMeta>(std::move(*m));
}

base::Status saveACPMeta(std::string_view transcript, acpSessionMeta m) {
  std::string path = acpMetaPath(transcript);
  if (path.empty()) return {};
  if (m.sessionId.empty()) m.sessionId = sessionIDFromTranscript(transcript);
  if (m.createdAt.IsZero()) m.createdAt = base::NowUTC();
  // A fresh record starts with equal creation and update times.
  if (m.updatedAt.IsZero()) m.updatedAt = m.createdAt;
  std::string dir = fileutil::DirName(path);
  if (auto st = fileutil::MkdirAll(dir); !st) return st;
  int hold = -1;
  auto tmp = writeTemp(dir, encodeACPMeta(m), &hold);
  if (!tmp) return base::Fail(tmp.error());
  auto st = fileutil::ReplaceFile(*tmp, path);
  // After a failed replace the temporary is unlinked before the hold is released, so no unheld
  // temporary is left behind.
  if (!st) ::unlink(tmp->c_str());
  if (hold >= 0) ::close(hold);
  return st;
}

std::expected<std::vector<acpSessionMeta>, base::Error> listACPMetas(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // Only a missing directory lists nothing; any other open failure, ENOTDIR included, is
    // returned.
    if (errno == ENOENT) return std::vector<acpSessionMeta>{};
    return base::Fail(fileutil::PathError("open", dir, errno));
  }
  std::vector<acpSessionMeta> out;
  for (;;) {
    // errno is reset before each readdir so that a null return can be told apart: zero means the
    // end, anything else a read error.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) break;
    std::string_view name = e->d_name;
    if (e->d_type == DT_DIR || !name.ends_with(kMetaSuffix)) continue;
    std::string base(name.substr(0, name.size() - kMetaSuffix.size()));
    // "abc.acp.json" maps to "<dir>/abc.jsonl"; a metadata file without its transcript is skipped.
    std::string transcript = fileutil::JoinPath(dir, base + ".jsonl");
    if (!sessionFileExists(transcript)) continue;
    auto m = loadACPMeta(transcript);
    // Unreadable or undecodable files are skipped silently rather than failing the whole listing.
    if (!m || !*m) continue;
    if ((*m)->sessionId.empty()) (*m)->sessionId = base;
    if ((*m)->cwd.empty()) continue;
    out.push_back(std::move(**m));
  }
  if (errno != 0) return base::Fail(fileutil::PathError("readdirent", dir, errno));
  return out;
}

acpSessionMeta metadataForLoadedSession(std::string_view transcript, std::string_view sessionID,
                                        std::string_view cwd,
                                        const std::vector<provider::Message>& history) {
  base::StoreTime now = base::NowUTC();
  acpSessionMeta m;
  auto stored = loadACPMeta(transcript);
  // A load error is treated like a missing file, and a fresh record is built.
  if (stored && *stored) {
    m = std::move(**stored);
  } else {
    m.sessionId = std::string(sessionID);
    m.cwd = std::string(cwd);
    m.title = titleFromHistory(history);
    struct stat st {};
    std::string path(transcript);
    // The log's modification time stands in for the creation time, or now when stat fails.
    m.createdAt = ::stat(path.c_str(), &st) == 0 ? base::ModTimeUTC(st) : now;
    m.updatedAt = m.createdAt;
  }
  if (m.sessionId.empty()) m.sessionId = std::string(sessionID);
  // A non-empty cwd from the caller replaces the stored one; an empty one keeps it.
  if (!cwd.empty()) m.cwd = std::string(cwd);
  if (m.title.empty()) m.title = titleFromHistory(history);
  if (m.createdAt.IsZero()) m.createdAt = now;
  if (m.updatedAt.IsZero()) m.updatedAt = m.createdAt;
  return m;
}

std::string previewTitle(std::string_view text) {
  std::string joined;
  // Splitting into fields collapses runs of whitespace and line breaks into single spaces.
  for (auto word : base::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (base::RuneCount(joined) <= kTitleRunes) return joined;
  return base::SanitizeUTF8(base::FirstRunes(joined, kTitleRunes - 3)) + "...";
}

std::string titleFromHistory(const std::vector<provider::Message>& messages) {
  for (const auto& m : messages) {
    if (m.Role != provider::kRoleUser) continue;
    std::string title = previewTitle(provider::ContentString(m.Content));
    if (!title.empty()) return title;
  }
  return {};
}

base::Status deleteSessionFiles(std::string_view transcript) {
  std::string path(transcript);
  // Removed in this order; the first real failure returns before any later file is touched.
  for (const std::string& p : {path, path + ".meta", acpMetaPath(path)}) {
    if (auto st = removeIfPresent(p); !st) return st;
  }
  // The checkpoint is a directory, so it is removed as a whole tree.
  if (auto st = removeTree(checkpointPath(path)); !st) return st;
  // Sub-agent runs go last, looked up by the transcript's branch id within its directory.
  return agent::DeleteSubagentsByParent(fileutil::DirName(path), agent::BranchID(path));
}

}  // namespace tarnwick::acp
