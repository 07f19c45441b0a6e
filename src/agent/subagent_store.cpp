/*
 * Keeps sub-agent runs on disk as a pair of files under one directory, <ref>.jsonl for the
 * transcript and <ref>.meta.json for the metadata, so a later call can continue or fork a finished
 * run. PrepareFresh, PrepareContinue and PrepareFork build a SubagentRun whose ref stays in the
 * store's in-memory lock set until the run's Release. MarkRunning writes the metadata with status
 * running; SaveCompleted or SaveFailed then write the transcript and the final status. Continuing
 * and forking both require the stored persona, tools, workspace, model and effort to match the
 * current spec. Continuing also requires the same parent session and keeps the ref, while forking
 * copies the transcript under a new ref.
 */
#include "agent/subagent_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "agent/agent_internal.h"
#include "agent/log_file.h"
#include "agent/prefix_shape.h"
#include "agent/store_fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fileutil/replace.h"
#include "fileutil/temp.h"

namespace tarnwick::agent {
namespace {

using base::Fail;
using base::GoQuote;
using base::NewError;

// fmtText holds one "{}" placeholder, which gets the quoted ref. Because of fmt::runtime the text
// is checked only when formatted, so a text with more placeholders than the one argument throws at
// that point.
base::Error refError(std::string_view fmtText, std::string_view ref) {
  return NewError(fmt::format(fmt::runtime(fmtText), GoQuote(ref)));
}

// Removes a file; a missing one is no failure.
base::Status removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(fileutil::PathError("remove", path, errno));
}

}  // namespace

// ---- encoding ----

std::string EncodeSubagentMeta(const SubagentMeta& m) {
  // Keys are written in a fixed order. The two parent fields are left out when empty, and decoding
  // an absent key leaves the field at its empty default.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ref").String(m.Ref);
  w.Key("createdAt").String(FormatRFC3339Nano(m.CreatedAt));
  w.Key("updatedAt").String(FormatRFC3339Nano(m.UpdatedAt));
  w.Key("status").String(m.Status);
  w.Key("kind").String(m.Kind);
  w.Key("name").String(m.Name);
  w.Key("workspaceRoot").String(m.WorkspaceRoot);
  if (!m.ParentSession.empty()) w.Key("parentSession").String(m.ParentSession);
  if (!m.ParentToolCallID.empty()) w.Key("parentToolCallId").String(m.ParentToolCallID);
  w.Key("systemPromptHash").String(m.SystemPromptHash);
  w.Key("toolScope");
  // No scope (no registry, see toolIdentity) is written as null and an empty registry as [], and
  // DecodeSubagentMeta keeps the two apart.
  if (!m.ToolScope) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& s : *m.ToolScope) w.String(s);
    w.EndArray();
  }
  w.Key("toolSchemaHash").String(m.ToolSchemaHash);
  w.Key("model").String(m.Model);
  w.Key("effort").String(m.Effort);
  w.EndObject();
  // Pretty-printed with a two-space indent and ended with a newline.
  return base::JsonIndent(w.str(), "  ") + "\n";
}

namespace {

// Names a JSON kind for error messages. Every caller below deals with null before calling, so
// every kind left over is reported as string.
std::string typeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

base::Status decodeString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null key leaves out as it was, so the field keeps the value SubagentMeta already
  // had.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(NewError(fmt::format("json: cannot unmarshal {} into field \"{}\" of type string",
                                     typeName(*it), key)));
  }
  out = it->get<std::string>();
  return {};
}

base::Status decodeTime(const nlohmann::json& obj, const char* key, StoreTime& out) {
  std::string text;
  // present is read before decoding because decodeString leaves text empty for both an absent key
  // and a null. An absent or null time therefore keeps out unchanged instead of being parsed from
  // empty text.
  bool present = obj.contains(key) && !obj[key].is_null();
  if (auto st = decodeString(obj, key, text); !st) return st;
  if (!present) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

}  // namespace

std::expected<SubagentMeta, base::Error> DecodeSubagentMeta(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return Fail(parsed.error());
  SubagentMeta m;
  // A top-level null decodes to a default SubagentMeta without error, the same as {}.
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) {
    return Fail(NewError("json: cannot unmarshal " + typeName(*parsed) +
                         " into a subagent metadata object"));
  }
  const nlohmann::json& o = *parsed;
  struct {
    const char* key;
    std::string* out;
  } strings[] = {{"ref", &m.Ref},
                 {"status", &m.Status},
                 {"kind", &m.Kind},
                 {"name", &m.Name},
                 {"workspaceRoot", &m.WorkspaceRoot},
                 {"parentSession", &m.ParentSession},
                 {"parentToolCallId", &m.ParentToolCallID},
                 {"systemPromptHash", &m.SystemPromptHash},
                 {"toolSchemaHash", &m.ToolSchemaHash},
                 {"model", &m.Model},
                 {"effort", &m.Effort}};
  // Fields are decoded in table order, and the first type mismatch ends decoding with that field's
  // error.
  for (const auto& f : strings) {
    if (auto st = decodeString(o, f.key, *f.out); !st) return Fail(st.error());
  }
  if (auto st = decodeTime(o, "createdAt", m.CreatedAt); !st) return Fail(st.error());
  if (auto st = decodeTime(o, "updatedAt", m.UpdatedAt); !st) return Fail(st.error());
  if (auto it = o.find("toolScope"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Fail(NewError("json: cannot unmarshal " + typeName(*it) +
                           " into field \"toolScope\" of type []string"));
    }
    std::vector<std::string> scope;
    for (const auto& item : *it) {
      // A null element becomes an empty string rather than an error, so ["read", null] decodes to
      // {"read", ""}.
      if (item.is_null()) {
        scope.emplace_back();
      } else if (!item.is_string()) {
        return Fail(NewError("json: cannot unmarshal " + typeName(item) +
                             " into field \"toolScope\" of type string"));
      } else {
        scope.push_back(item.get<std::string>());
      }
    }
    m.ToolScope = std::move(scope);
  }
  return m;
}

// ---- identity ----

bool validSubagentRef(std::string_view ref) {
  // After the "sa_" prefix only letters, digits, underscore and hyphen are allowed. A valid ref
  // therefore holds neither a slash nor a dot, and sessionPath and metaPath name files directly
  // inside the store directory.
  if (!ref.starts_with("sa_")) return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::expected<std::string, base::Error> newRef() {
  unsigned char b[6];
  if (auto st = cryptoRandom(b, sizeof b); !st) return Fail(st.error());
  std::time_t now = static_cast<std::time_t>(NowUTC().unix);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The layout is "sa_", the UTC date as YYYYMMDD, "_", the time as HHMMSS, the constant
  // "_000000000_", then the six random bytes as 12 lowercase hex digits: 41 characters, all within
  // validSubagentRef's alphabet. Refs made in the same second differ only in the random tail.
  return fmt::format("sa_{:04}{:02}{:02}_{:02}{:02}{:02}_000000000_{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::string bytesHash(std::string_view data) { return base::Sha256Hex(data); }

ToolIdentity toolIdentity(const std::shared_ptr<tool::Registry>& tools) {
  // Without a registry the scope is nullopt and the hash is that of empty data, so two runs
  // without tools still match in validateMeta.
  if (!tools) return {std::nullopt, bytesHash("")};
  std::vector<std::string> names = tools->Names();
  // Names are sorted so that the same tools registered in a different order give the same scope.
  std::sort(names.begin(), names.end());
  return {std::move(names), bytesHash(encodeToolSchemas(normalizeToolSchemas(tools->Schemas())))};
}

SubagentMeta metaFromSpec(std::string ref, SubagentStatus status, StoreTime created,
                          StoreTime updated, const SubagentSpec& spec) {
  ToolIdentity id = toolIdentity(spec.Tools);
  SubagentMeta m;
  m.Ref = std::move(ref);
  m.CreatedAt = created;
  m.UpdatedAt = updated;
  m.Status = std::move(status);
  m.Kind = trimmed(spec.Kind);
  m.Name = trimmed(spec.Name);
  m.WorkspaceRoot = trimmed(spec.WorkspaceRoot);
  m.ParentSession = trimmed(spec.ParentSession);
  m.ParentToolCallID = trimmed(spec.ParentToolCallID);
  // The system prompt is hashed as given while the text fields around it are trimmed. A prompt
  // that differs only in surrounding whitespace therefore counts as a different persona.
  m.SystemPromptHash = bytesHash(spec.SystemPrompt);
  m.ToolScope = std::move(id.Scope);
  m.ToolSchemaHash = std::move(id.SchemaHash);
  m.Model = trimmed(spec.Model);
  m.Effort = trimmed(spec.Effort);
  return m;
}

base::Status validateContinueOwner(const SubagentMeta& stored, const SubagentSpec& spec) {
  // Both sides are trimmed before comparing. PrepareContinue calls requireParentSession first, so
  // want is never blank here, and a stored run without an owner always reaches the second error.
  std::string have = trimmed(stored.ParentSession);
  std::string want = trimmed(spec.ParentSession);
  if (have == want) return {};
  if (!have.empty()) {
    return Fail(NewError(fmt::format(
        "subagent reference {} belongs to parent session {}, current parent session is {}; "
        "use fork_from to copy it into this session",
        GoQuote(stored.Ref), GoQuote(have), GoQuote(want))));
  }
  return Fail(refError("subagent reference {} has no parent session; run a fresh subagent instead",
                       stored.Ref));
}

base::Status validateMeta(const SubagentMeta& stored, const SubagentSpec& spec) {
  // cur takes stored's ref, status and times, so only the fields derived from spec can differ from
  // stored.
  SubagentMeta cur =
      metaFromSpec(stored.Ref, stored.Status, stored.CreatedAt, stored.UpdatedAt, spec);
  const std::string q = GoQuote(stored.Ref);
  auto fail = [](std::string msg) -> base::Status { return Fail(NewError(std::move(msg))); };
  // The status checks come first. A run whose metadata still says running, including one marked
  // running that never reached SaveCompleted or SaveFailed, can be neither continued nor forked.
  if (stored.Status == kSubagentRunning) {
    return fail(fmt::format("subagent reference {} is still in progress", q));
  }
  if (stored.Status == kSubagentFailed) {
    return fail(fmt::format("subagent reference {} failed and cannot be continued", q));
  }
  if (stored.Kind != cur.Kind) {
    return fail(fmt::format("subagent reference {} has kind {}, want {}", q, GoQuote(stored.Kind),
                            GoQuote(cur.Kind)));
  }
  if (stored.Name != cur.Name) {
    return fail(fmt::format("subagent reference {} has name {}, want {}", q, GoQuote(stored.Name),
                            GoQuote(cur.Name)));
  }
  if (stored.WorkspaceRoot != cur.WorkspaceRoot) {
    return fail(fmt::format("subagent reference {} belongs to workspace {}, current workspace is {}",
                            q, GoQuote(stored.WorkspaceRoot), GoQuote(cur.WorkspaceRoot)));
  }
  if (stored.SystemPromptHash != cur.SystemPromptHash) {
    return fail(fmt::format(
        "subagent reference {} uses a different subagent persona; run a fresh subagent to use "
        "the current persona",
        q));
  }
  // A missing scope is compared as an empty list, so null and [] count as the same scope here even
  // though encoding keeps them apart.
  std::vector<std::string> a = stored.ToolScope.value_or(std::vector<std::string>{});
  std::vector<std::string> b = cur.ToolScope.value_or(std::vector<std::string>{});
  if (a != b) return fail(fmt::format("subagent reference {} uses a different tool scope", q));
  if (stored.ToolSchemaHash != cur.ToolSchemaHash) {
    return fail(fmt::format("subagent reference {} uses different tool schemas", q));
  }
  if (stored.Model != cur.Model || stored.Effort != cur.Effort) {
    return fail(fmt::format("subagent reference {} uses model/effort {}/{}, current run would use {}/{}",
                            q, GoQuote(stored.Model), GoQuote(stored.Effort), GoQuote(cur.Model),
                            GoQuote(cur.Effort)));
  }
  return {};
}

// ---- runs ----

void SubagentRun::Release() {
  // The function is moved out under releaseMu_ and run after the lock is dropped. A second or
  // concurrent Release finds nothing to run, so the ref is unlocked once.
  std::function<void()> fn;
  {
    std::lock_guard lock(releaseMu_);
    fn = std::move(release_);
    release_ = nullptr;
  }
  if (fn) fn();
}

std::string SubagentStore::sessionPath(std::string_view ref) const {
  return JoinPath(dir_, std::string(ref) + ".jsonl");
}

std::string SubagentStore::metaPath(std::string_view ref) const {
  return JoinPath(dir_, std::string(ref) + ".meta.json");
}

std::expected<std::function<void()>, base::Error> SubagentStore::lock(const std::string& ref) {
  if (!validSubagentRef(ref)) return Fail(refError("invalid subagent reference {}", ref));
  {
    std::lock_guard g(mu_);
    // insert returns false when ref is already in locked_. This is what rejects a second
    // concurrent run of the same ref within one store object.
    if (!locked_.insert(ref).second) {
      return Fail(refError("subagent reference {} is already running; retry after it finishes", ref));
    }
  }
  // The release holds only a weak pointer, so it neither keeps the store alive nor touches the
  // store once it is destroyed. weak_from_this and shared_from_this need the store to be owned by
  // a shared_ptr, which is how NewSubagentStore creates it.
  std::weak_ptr<SubagentStore> self = weak_from_this();
  return [self, ref] {
    if (auto s = self.lock()) {
      std::lock_guard g(s->mu_);
      s->locked_.erase(ref);
    }
  };
}

std::shared_ptr<SubagentRun> SubagentStore::makeRun(std::string ref,
                                                    std::shared_ptr<agent::Session> s,
                                                    SubagentMeta meta,
                                                    std::function<void()> release) {
  auto run = std::make_shared<SubagentRun>();
  run->Ref = std::move(ref);
  run->Session = std::move(s);
  run->Meta = std::move(meta);
  // The run keeps the store alive, so a release called while the run still exists always finds the
  // store.
  run->store_ = shared_from_this();
  run->release_ = std::move(release);
  return run;
}

namespace {

base::Status requireParentSession(const SubagentSpec& spec) {
  if (base::TrimSpace(spec.ParentSession).empty()) {
    return Fail(NewError("subagent transcript parent session is required"));
  }
  return {};
}

// Runs release when it goes out of scope unless dismissed.
class ReleaseGuard {
 public:
  explicit ReleaseGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ReleaseGuard() {
    if (fn_) fn_();
  }
  // Hands the function to the caller, which passes it to makeRun, and leaves the guard with
  // nothing to run on destruction.
  std::function<void()> dismiss() { return std::exchange(fn_, nullptr); }

 private:
  std::function<void()> fn_;
};

}  // namespace

// Nothing is written here; the run reaches disk only through MarkRunning or a Save call.
RunResult SubagentStore::prepareNew(const SubagentSpec& spec, std::shared_ptr<agent::Session> s) {
  auto ref = newRef();
  if (!ref) return Fail(ref.error());
  auto release = lock(*ref);
  if (!release) return Fail(release.error());
  StoreTime now = NowUTC();
  SubagentMeta meta = metaFromSpec(*ref, std::string(kSubagentRunning), now, now, spec);
  return makeRun(*ref, std::move(s), std::move(meta), std::move(*release));
}

std::expected<std::shared_ptr<agent::Session>, base::Error> SubagentStore::loadTranscript(
    const std::string& ref) const {
  auto sess = LoadSession(sessionPath(ref));
  if (!sess) {
    return Fail(base::WithCause(
        fmt::format("load subagent transcript {}: {}", GoQuote(ref), sess.error().message()),
        sess.error()));
  }
  return sess;
}

RunResult SubagentStore::PrepareFresh(SubagentSpec spec) {
  if (auto st = requireParentSession(spec); !st) return Fail(st.error());
  return prepareNew(spec, NewSession(spec.SystemPrompt));
}

RunResult SubagentStore::PrepareContinue(std::string_view refIn, SubagentSpec spec) {
  if (auto st = requireParentSession(spec); !st) return Fail(st.error());
  std::string ref = trimmed(refIn);
  if (ref.empty()) return Fail(NewError("continue_from requires a subagent reference"));
  // The lock is taken before the metadata is read, so a second continue or fork of the same ref
  // fails as already running instead of reading files that are in use. The guard unlocks on every
  // early return below.
  auto release = lock(ref);
  if (!release) return Fail(release.error());
  ReleaseGuard guard(std::move(*release));
  auto meta = LoadMeta(ref);
  if (!meta) return Fail(meta.error());
  if (auto st = validateContinueOwner(*meta, spec); !st) return Fail(st.error());
  if (auto st = validateMeta(*meta, spec); !st) return Fail(st.error());
  auto sess = loadTranscript(ref);
  if (!sess) return Fail(sess.error());
  // The run now points at the current parent call, which the next saveMeta writes. ParentSession
  // is stored as given, untrimmed, although validateContinueOwner compared trimmed values.
  meta->ParentSession = spec.ParentSession;
  meta->ParentToolCallID = spec.ParentToolCallID;
  return makeRun(ref, std::move(*sess), std::move(*meta), guard.dismiss());
}

RunResult SubagentStore::PrepareFork(std::string_view refIn, SubagentSpec spec) {
  if (auto st = requireParentSession(spec); !st) return Fail(st.error());
  std::string src = trimmed(refIn);
  if (src.empty()) return Fail(NewError("fork_from requires a subagent reference"));
  std::shared_ptr<agent::Session> sess;
  {
    // The source ref is locked only while its metadata and transcript are read. The guard releases
    // it at the end of this block, before prepareNew makes and locks a new ref, and the source
    // files are never written.
    auto release = lock(src);
    if (!release) return Fail(release.error());
    ReleaseGuard guard(std::move(*release));
    auto meta = LoadMeta(src);
    if (!meta) return Fail(meta.error());
    // Fork requires the source to have an owner but not the same owner. It skips
    // validateContinueOwner, so a run from another parent session can be copied here.
    if (base::TrimSpace(meta->ParentSession).empty()) {
      return Fail(refError("subagent reference {} has no parent session; run a fresh subagent instead",
                           src));
    }
    if (auto st = validateMeta(*meta, spec); !st) return Fail(st.error());
    auto loaded = loadTranscript(src);
    if (!loaded) return Fail(loaded.error());
    sess = std::move(*loaded);
  }
  return prepareNew(spec, std::move(sess));
}

std::expected<SubagentMeta, base::Error> SubagentStore::LoadMeta(std::string_view ref) const {
  if (!validSubagentRef(ref)) return Fail(refError("invalid subagent reference {}", ref));
  auto data = ReadFileBytes(metaPath(ref));
  if (!data) {
    // The kind of the read error is passed on, so it survives the rewording of the message.
    return Fail(base::WithCause(
        fmt::format("load subagent metadata {}: {}", GoQuote(ref), data.error().message()),
        data.error(), data.error().kind()));
  }
  auto meta = DecodeSubagentMeta(*data);
  if (!meta) {
    return Fail(base::WithCause(
        fmt::format("decode subagent metadata {}: {}", GoQuote(ref), meta.error().message()),
        meta.error()));
  }
  return meta;
}

base::Status SubagentStore::saveMeta(const SubagentMeta& m) const {
  // The store directory is created on the first save.
  if (auto st = MkdirAll(dir_); !st) return st;
  std::string data = EncodeSubagentMeta(m);
  // The content goes to a temporary file in the same directory first. A failed write or close
  // removes that file and leaves the existing metadata file untouched; only a finished file is
  // handed to ReplaceFile.
  auto tmp = fileutil::CreateTemp(dir_, ".subagent-meta.", ".tmp");
  if (!tmp) return Fail(tmp.error());
  if (!WriteAll(tmp->fd, data)) {
    // errno is saved before close and unlink, which may overwrite it.
    int e = errno;
    ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return Fail(fileutil::PathError("write", tmp->path, e));
  }
  if (::close(tmp->fd) != 0) {
    int e = errno;
    ::unlink(tmp->path.c_str());
    return Fail(fileutil::PathError("close", tmp->path, e));
  }
  return fileutil::ReplaceFile(tmp->path, metaPath(m.Ref));
}

base::Status SubagentStore::MarkRunning(SubagentRun* run) {
  if (!run || run->Ref.empty()) return {};
  // Works on a copy. A continued run's run->Meta keeps its loaded status, completed, in memory
  // while the file says running.
  SubagentMeta m = run->Meta;
  m.Status = std::string(kSubagentRunning);
  m.UpdatedAt = NowUTC();
  return saveMeta(m);
}

base::Status SubagentStore::SaveCompleted(SubagentRun* run) {
  if (!run || run->Ref.empty()) return {};
  // The transcript is saved first. If that fails, the metadata file keeps its previous status and
  // run->Meta is left unchanged.
  if (run->Session) {
    if (auto st = Save(*run->Session, sessionPath(run->Ref)); !st) return st;
  }
  run->Meta.Status = std::string(kSubagentCompleted);
  run->Meta.UpdatedAt = NowUTC();
  return saveMeta(run->Meta);
}

base::Status SubagentStore::SaveFailed(SubagentRun* run) {
  if (!run || run->Ref.empty()) return {};
  // Unlike SaveCompleted, both writes are attempted even when the first fails, and any failures
  // come back together through base::Join.
  base::Error sessErr;
  if (run->Session) {
    if (auto st = Save(*run->Session, sessionPath(run->Ref)); !st) sessErr = st.error();
  }
  run->Meta.Status = std::string(kSubagentFailed);
  run->Meta.UpdatedAt = NowUTC();
  base::Error metaErr;
  if (auto st = saveMeta(run->Meta); !st) metaErr = st.error();
  if (base::Error joined = base::Join({sessErr, metaErr})) return Fail(joined);
  return {};
}

// ---- free functions ----

std::string SubagentDir(std::string_view logDir) { return JoinPath(logDir, "subagents"); }

std::shared_ptr<SubagentStore> NewSubagentStore(std::string dir) {
  // A blank directory gives a null store. The free functions below treat a null store as turned
  // off: the Prepare functions fail, while MarkRunning and the Save functions succeed without
  // doing anything.
  if (base::TrimSpace(dir).empty()) return nullptr;
  return std::make_shared<SubagentStore>(std::move(dir));
}

std::shared_ptr<SubagentStore> NewSubagentStoreForLogDir(std::string_view logDir) {
  if (base::TrimSpace(logDir).empty()) return nullptr;
  return NewSubagentStore(SubagentDir(logDir));
}

RunResult PrepareFresh(const std::shared_ptr<SubagentStore>& s, SubagentSpec spec) {
  if (!s) return Fail(NewError("subagent transcript store is required"));
  return s->PrepareFresh(std::move(spec));
}

RunResult PrepareContinue(const std::shared_ptr<SubagentStore>& s, std::string_view ref,
                          SubagentSpec spec) {
  if (!s) return Fail(NewError("subagent continuation is not available in this session"));
  return s->PrepareContinue(ref, std::move(spec));
}

RunResult PrepareFork(const std::shared_ptr<SubagentStore>& s, std::string_view ref,
                      SubagentSpec spec) {
  if (!s) return Fail(NewError("subagent continuation is not available in this session"));
  return s->PrepareFork(ref, std::move(spec));
}

base::Status MarkRunning(const std::shared_ptr<SubagentStore>& s, SubagentRun* run) {
  return s ? s->MarkRunning(run) : base::Status{};
}
base::Status SaveCompleted(const std::shared_ptr<SubagentStore>& s, SubagentRun* run) {
  return s ? s->SaveCompleted(run) : base::Status{};
}
base::Status SaveFailed(const std::shared_ptr<SubagentStore>& s, SubagentRun* run) {
  return s ? s->SaveFailed(run) : base::Status{};
}

// The run has no ref, no store and no release, so the store functions return at once for it, its
// Release does nothing and nothing of it reaches disk.
std::shared_ptr<SubagentRun> EphemeralSubagentRun(std::string_view systemPrompt) {
  auto run = std::make_shared<SubagentRun>();
  run->Session = NewSession(systemPrompt);
  return run;
}

std::string FormatSubagentResult(std::string_view ref, std::string_view answer) {
  // Without a ref the answer comes back bare. With ref "sa_x" and answer "done" the result is
  // "Subagent reference: sa_x\n\nFinal answer:\ndone".
  if (ref.empty()) return std::string(answer);
  return "Subagent reference: " + std::string(ref) + "\n\nFinal answer:\n" + std::string(answer);
}

std::expected<std::vector<SubagentArtifact>, base::Error> ListSubagentsByParent(
    std::string_view root, std::string_view parentSession) {
  std::vector<SubagentArtifact> out;
  std::string parent = trimmed(parentSession);
  // A blank root or parent lists nothing. A missing subagents directory also gives an empty list,
  // while any other open error fails.
  if (base::TrimSpace(root).empty() || parent.empty()) return out;
  std::string dir = SubagentDir(root);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return Fail(fileutil::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Sorting by name orders the refs, and each ref begins with its UTC creation time, so the list
  // runs oldest first to the second.
  std::sort(names.begin(), names.end());
  constexpr std::string_view kSuffix = ".meta.json";
  for (const std::string& name : names) {
    if (!name.ends_with(kSuffix)) continue;
    std::string path = JoinPath(dir, name);
    // Directories, FIFOs and devices are not metadata files: skipped, never read.
    struct stat st {};
    // A failed stat does not skip the entry. ReadFileBytes then reports the problem and fails the
    // whole listing.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    std::string ref = name.substr(0, name.size() - kSuffix.size());
    if (!validSubagentRef(ref)) continue;
    auto data = ReadFileBytes(path);
    // An unreadable file fails the whole listing. Metadata that does not decode, or that belongs
    // to another parent, is only skipped.
    if (!data) return Fail(data.error());
    auto meta = DecodeSubagentMeta(*data);
    if (!meta || trimmed(meta->ParentSession) != parent) continue;
    // The transcript path is built from the ref and is not checked, so it may name a file that
    // does not exist.
    out.push_back({ref, JoinPath(dir, ref + ".jsonl"), path, std::move(*meta)});
  }
  return out;
}

base::Status DeleteSubagentsByParent(std::string_view root, std::string_view parentSession) {
  auto list = ListSubagentsByParent(root, parentSession);
  if (!list) return Fail(list.error());
  for (const SubagentArtifact& a : *list) {
    // The transcript is removed before the metadata, and the first failure stops the loop. A run
    // whose transcript could not be removed keeps its metadata, so a later listing still finds it.
    if (auto st = removeIfExists(a.SessionPath); !st) return st;
    if (auto st = removeIfExists(a.MetaPath); !st) return st;
  }
  return {};
}

}  // namespace tarnwick::agent
