/*
 * Keeps, per turn of a conversation, what each file held before the turn first changed it, and
 * writes those files back on request. Begin retires the current checkpoint into done_ and opens a
 * new one; Snapshot adds a file's old text only on its first change in that turn, tracked by
 * seen_. Every Begin and Snapshot rewrites the whole current checkpoint as turn-<n>.json under
 * dir_, and the constructor reads those files back. RestoreCode takes each path's earliest
 * snapshot from the chosen turn onward, then writes or deletes it, confined beneath root_ when one
 * is set. All shared state sits under mu_.
 */
#include "checkpoint/checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_keys.h"
#include "base/log.h"
#include "base/text.h"
#include "fileutil/beneath.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "fileutil/safe_write.h"

namespace tarnwick::checkpoint {

namespace log = base::log;
using Json = nlohmann::json;

std::string ckptDir(std::string_view logPath) {
  if (logPath.empty()) return "";
  std::string p(logPath);
  // The 6 is the length of ".jsonl": "s/conv.jsonl" becomes "s/conv" and then "s/conv.ckpt".
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".ckpt";
}

std::string MarshalCheckpoint(const Checkpoint& c) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("turn").Int(c.Turn);
  w.Key("time").String(base::FormatRFC3339Nano(c.Time));
  w.Key("prompt").String(c.Prompt);
  w.Key("msgIndex").Int(c.MsgIndex);
  w.Key("files");
  // An empty list goes out as null; UnmarshalCheckpoint reads null or an absent "files" back as no
  // files.
  if (c.Files.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const FileSnap& f : c.Files) {
      w.BeginObject().Key("path").String(f.Path).Key("content");
      if (f.Content) {
        w.String(*f.Content);
      } else {
        w.Null();
      }
      // Written only when known; a decoded snap without it leaves Encoding empty, and restoreOne
      // then detects the encoding of the file currently on disk.
      if (f.Encoding) w.Key("encoding").Int(*f.Encoding);
      // The text above carries U+FFFD for bytes that are not UTF-8; keep the exact bytes
      // too, so a restore after a reload gives the file back unchanged.
      if (f.Content && !base::ValidUTF8(*f.Content)) {
        w.Key("contentBase64").String(base::Base64Encode(*f.Content));
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

namespace {

base::Error badField(std::string_view key) {
  return base::NewError(fmt::format("checkpoint: field {} has the wrong type", key));
}

std::expected<int64_t, base::Error> intField(const Json& obj, std::string_view key) {
  const Json* v = base::FindField(obj, key);
  // Absent and null both read as 0, so a file without "turn" loads as turn 0; a non-integer number
  // such as 1.5 is refused.
  if (!v || v->is_null()) return 0;
  if (!v->is_number_integer()) return base::Fail(badField(key));
  return v->get<int64_t>();
}

std::expected<std::optional<std::string>, base::Error> textField(const Json& obj,
                                                                 std::string_view key) {
  const Json* v = base::FindField(obj, key);
  // Null and absent give nullopt, not "", which keeps a created-file snapshot (content null) apart
  // from a file that was empty.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return base::Fail(badField(key));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<FileSnap, base::Error> decodeSnap(const Json& v) {
  FileSnap f;
  // A null array element becomes an empty snap: no path and no content.
  if (v.is_null()) return f;
  if (!v.is_object()) return base::Fail(badField("files"));
  auto path = textField(v, "path");
  auto content = textField(v, "content");
  auto b64 = textField(v, "contentBase64");
  // A wrong type in any of the three fields is reported under the "files" key.
  if (!path || !content || !b64) return base::Fail(badField("files"));
  f.Path = path->value_or("");
  f.Content = *content;
  // The exact bytes win over the lossy text; undecodable base64 fails the whole checkpoint.
  if (*b64) {
    auto raw = base::Base64Decode(**b64);
    if (!raw) return base::Fail(badField("contentBase64"));
    f.Content = std::move(*raw);
  }
  if (const Json* e = base::FindField(v, "encoding"); e && !e->is_null()) {
    if (!e->is_number_integer()) return base::Fail(badField("encoding"));
    f.Encoding = e->get<int>();
  }
  return f;
}

}  // namespace

std::expected<Checkpoint, base::Error> UnmarshalCheckpoint(std::string_view data) {
  auto doc = base::ParseJsonFields(data);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(base::NewError("checkpoint: not an object"));
  Checkpoint c;
  auto turn = intField(*doc, "turn");
  auto msg = intField(*doc, "msgIndex");
  auto prompt = textField(*doc, "prompt");
  auto time = textField(*doc, "time");
  // All four fields are read first; the first failure in the order turn, msgIndex, prompt, time is
  // the one returned.
  if (!turn) return base::Fail(turn.error());
  if (!msg) return base::Fail(msg.error());
  if (!prompt) return base::Fail(prompt.error());
  if (!time) return base::Fail(time.error());
  c.Turn = *turn;
  c.MsgIndex = *msg;
  c.Prompt = prompt->value_or("");
  // Without "time" the checkpoint keeps a default-constructed Time.
  if (*time) {
    auto t = base::ParseRFC3339(**time);
    if (!t) return base::Fail(t.error());
    c.Time = *t;
  }
  if (const Json* files = base::FindField(*doc, "files"); files && !files->is_null()) {
    if (!files->is_array()) return base::Fail(badField("files"));
    for (const Json& f : *files) {
      auto snap = decodeSnap(f);
      // One bad entry fails the whole checkpoint, and load then skips that file.
      if (!snap) return base::Fail(snap.error());
      c.Files.push_back(std::move(*snap));
    }
  }
  return c;
}

namespace {

base::Error escapesError(std::string_view path, std::string_view root) {
  return base::NewError(fmt::format("checkpoint path {} escapes workspace {}", base::GoQuote(path),
                                    base::GoQuote(root)));
}

}  // namespace

std::expected<std::string, base::Error> safePath(std::string_view root, std::string_view path) {
  std::string p = fileutil::IsAbsPath(path) ? fileutil::CleanPath(path)
                                            : fileutil::CleanPath(fileutil::JoinPath(root, path));
  if (root.empty()) return p;
  std::string r = fileutil::CleanPath(root);
  // The '/' test stops a sibling with the same prefix: with root "/w", "/w/a" is inside but "/wx"
  // is not; "../x" cleans to "/x" and is refused. p[r.size()] exists because p starts with r and
  // is not equal to it.
  bool inside = p == r || (p.starts_with(r) && (r == "/" || p[r.size()] == '/'));
  if (!inside) return base::Fail(escapesError(path, root));
  return p;
}

namespace {

// The encoding of the file at path as it is on disk now; nothing when it cannot be read.
std::optional<int> detectEncoding(std::string_view root, std::string_view path) {
  // Goes through safePath, so with a root a path outside it gives no encoding.
  auto p = safePath(root, path);
  if (!p) return std::nullopt;
  auto content = fileutil::ReadRegularFile(*p);
  if (!content) return std::nullopt;
  return static_cast<int>(fileutil::encoding::Detect(content->Text));
}

}  // namespace

Store::Store(std::string dir, std::string root) : dir_(std::move(dir)), root_(std::move(root)) {
  // Loading happens only here, so every loaded checkpoint lands in done_ and cur_ stays null until
  // the first Begin.
  if (!dir_.empty()) load();
}

void Store::load() {
  DIR* d = ::opendir(dir_.c_str());
  // A missing or unreadable directory leaves an empty store, with no error.
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".json") continue;
    // A folder (or anything but a regular file) is refused by the reader.
    auto content = fileutil::ReadRegularFile(dir_ + "/" + name);
    if (!content) continue;
    auto c = UnmarshalCheckpoint(content->Text);
    // Files that cannot be read or decoded are skipped silently, so one bad file does not lose the
    // others.
    if (!c) continue;
    done_.push_back(std::make_shared<Checkpoint>(std::move(*c)));
  }
  ::closedir(d);
  // readdir order is arbitrary, so the list is sorted by turn; checkpoints of the same turn keep
  // their directory order.
  std::stable_sort(done_.begin(), done_.end(),
                   [](const auto& a, const auto& b) { return a->Turn < b->Turn; });
}

void Store::persist(const Checkpoint& c) const {
  // Called from Begin and Snapshot while mu_ is held, which is what keeps one store's writes from
  // interleaving.
  if (dir_.empty()) return;
  std::string data = MarshalCheckpoint(c);
  if (auto st = fileutil::MkdirAll(dir_); !st) {
    log::Warn("checkpoint: create dir failed", {{"dir", dir_}, log::Err(st.error())});
    return;
  }
  // Through a temporary file, so a crash never leaves half a checkpoint.
  std::string path = fmt::format("{}/turn-{}.json", dir_, c.Turn);
  // Failures are only logged; the in-memory checkpoint stays and the next Snapshot or Begin tries
  // again. Naming by turn means each rewrite replaces that turn's file.
  if (auto st = fileutil::WriteFileAtomic(path, data, 0644); !st) {
    log::Warn("checkpoint: persist failed",
              {{"turn", std::to_string(c.Turn)}, log::Err(st.error())});
  }
}

void Store::Begin(int64_t turn, std::string prompt, int64_t msgCount) {
  std::lock_guard lock(mu_);
  if (cur_) done_.push_back(cur_);
  cur_ = std::make_shared<Checkpoint>();
  cur_->Turn = turn;
  cur_->Time = base::NowUTC().Local();
  cur_->Prompt = std::move(prompt);
  cur_->MsgIndex = msgCount;
  // Cleared per turn, so each path's first change in every turn is captured again.
  seen_.clear();
  // Persisted at once, so a turn that changes nothing still leaves a file and a Bounds entry after
  // a reload.
  persist(*cur_);
}

void Store::Snapshot(const diff::Change& change) {
  if (change.Path.empty()) return;
  bool create = change.Kind == diff::kKindCreate;
  std::optional<int> enc;
  // The file is read before the lock is taken, so disk I/O does not hold up other callers.
  if (!create) enc = detectEncoding(root_, change.Path);
  std::lock_guard lock(mu_);
  // Before the first Begin nothing is recorded; a later change of the same path in the turn is
  // dropped, keeping the oldest text.
  if (!cur_ || !seen_.insert(change.Path).second) return;
  FileSnap snap{change.Path, std::nullopt, std::nullopt};
  // A created file keeps no content, which tells a restore to delete it.
  if (!create) {
    snap.Content = change.OldText;
    snap.Encoding = enc;
  }
  cur_->Files.push_back(std::move(snap));
  persist(*cur_);
}

// Takes no lock: List and RestoreCode call it with mu_ held. cur_ is sorted in with the rest
// because it need not have the highest turn.
std::vector<std::shared_ptr<Checkpoint>> Store::all() const {
  std::vector<std::shared_ptr<Checkpoint>> out = done_;
  if (cur_) out.push_back(cur_);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->Turn < b->Turn; });
  return out;
}

std::map<int64_t, int64_t> Store::Bounds() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  for (const auto& c : done_) out[c->Turn] = c->MsgIndex;
  // Set last, so cur_ overrides any done_ entry with the same turn.
  if (cur_) out[cur_->Turn] = cur_->MsgIndex;
  return out;
}

int64_t Store::NextTurn() const {
  std::lock_guard lock(mu_);
  int64_t next = 0;
  // Example: turns 0 and 3 held give 4.
  for (const auto& c : done_) next = std::max(next, c->Turn + 1);
  if (cur_) next = std::max(next, cur_->Turn + 1);
  return next;
}

std::vector<Meta> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Meta> out;
  for (const auto& c : all()) {
    Meta m{c->Turn, c->Time, c->Prompt, {}};
    for (const FileSnap& f : c->Files) m.Paths.push_back(f.Path);
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Puts content back at path (nullopt: removes what the turn created), anywhere the path
// leads; true when something changed.
std::expected<bool, base::Error> putBackAnywhere(const std::string& path,
                                                 const std::optional<std::string>& content) {
  if (!content) {
    if (::unlink(path.c_str()) == 0) return true;
    // Removing a file that is already gone counts as no change, so it is not listed as removed.
    if (errno == ENOENT) return false;
    return base::Fail(fileutil::PathError("remove", path, errno));
  }
  // Parent folders are made again, since later turns may have deleted them.
  if (auto st = fileutil::MkdirAll(fileutil::DirName(path)); !st) return base::Fail(st.error());
  // A temporary file and a rename: a failure leaves the previous content, the file keeps
  // its mode, and a link stays a link.
  if (auto st = fileutil::SafeWriteFile(path, *content); !st) return base::Fail(st.error());
  return true;
}

// The same, resolved only beneath a descriptor of root: a link swapped in since the turn
// (by a command of the model's, say) cannot lead the restore out of the workspace.
std::expected<bool, base::Error> putBackBeneath(const std::string& root, const std::string& path,
                                                const std::optional<std::string>& content,
                                                std::string_view shown) {
  auto absRoot = fileutil::AbsPath(root);
  auto absPath = fileutil::AbsPath(path);
  if (!absRoot || !absPath) return base::Fail(absRoot ? absPath.error() : absRoot.error());
  // Both sides are made absolute first; a path not below the root is refused with the snapshot's
  // own path in the message.
  auto rel = fileutil::RelativeBelow(*absRoot, *absPath);
  if (!rel) return base::Fail(escapesError(shown, root));
  auto under = fileutil::Beneath::Open(*absRoot);
  if (!under) return base::Fail(under.error());
  // Escape errors from the descriptor-based calls are reworded to the same message as the check
  // above; other errors pass through.
  auto escaped = [&](const base::Error& err) {
    return base::Fail(fileutil::IsEscape(err) ? escapesError(shown, root) : err);
  };
  if (!content) {
    auto removed = under->Remove(*rel, path);
    if (!removed) return escaped(removed.error());
    return *removed;
  }
  if (auto st = under->MkdirAll(fileutil::DirName(*rel), fileutil::DirName(path)); !st)
    return escaped(st.error());
  if (auto st = under->WriteFile(*rel, *content, path); !st) return escaped(st.error());
  return true;
}

}  // namespace

base::Status Store::restoreOne(const FileSnap& snap, RestoreResult& out) const {
  auto path = safePath(root_, snap.Path);
  if (!path) return base::Fail(path.error());
  std::optional<std::string> content;
  if (snap.Content) {
    std::optional<int> enc = snap.Encoding;
    // With no recorded encoding, the file now on disk decides; root is "" because path is already
    // resolved and checked.
    if (!enc) enc = detectEncoding("", *path);
    // An encoding that cannot be detected falls back to kind 0.
    auto kind = static_cast<fileutil::encoding::Kind>(enc.value_or(0));
    content = fileutil::encoding::Encode(*snap.Content, kind);
  }
  auto changed = root_.empty() ? putBackAnywhere(*path, content)
                               : putBackBeneath(root_, *path, content, snap.Path);
  if (!changed) return base::Fail(changed.error());
  // Only real changes are listed: a written file under Restored, a deleted creation under Removed.
  if (*changed) (content ? out.Restored : out.Removed).push_back(snap.Path);
  return {};
}

RestoreResult Store::RestoreCode(int64_t turn) const {
  std::vector<FileSnap> chosen;
  {
    std::lock_guard lock(mu_);
    // Checkpoints come in turn order and the first snapshot of a path wins, which is its content
    // before turn T or later first touched it. Example: turn 2 saved a.txt as "v1" and turn 3
    // saved "v2"; RestoreCode(2) writes "v1".
    std::set<std::string> met;
    for (const auto& c : all()) {
      if (c->Turn < turn) continue;
      for (const FileSnap& f : c->Files) {
        if (met.insert(f.Path).second) chosen.push_back(f);
      }
    }
  }
  // Disk work runs after the lock is released, on copies of the snapshots.
  RestoreResult out;
  for (const FileSnap& f : chosen) {
    // A failing path does not stop the others; Err keeps only the last failure.
    if (auto st = restoreOne(f, out); !st) out.Err = st.error();
  }
  return out;
}

}  // namespace tarnwick::checkpoint
