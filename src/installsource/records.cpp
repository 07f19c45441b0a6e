// The install_source records: argument decoding and normalisation, the JSON of actions and
// answers, the install error kinds and the scope and path helpers.
#include <algorithm>

#include "base/text.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "installsource/install_source.h"
#include "tool/args.h"

namespace tarnwick::installsource {
namespace {

// A JSON object of strings into out; a value of another kind is the decoder's mismatch.
void readStringMap(tool::ArgReader& r, std::string_view key, StringMap& out) {
  // An absent or null key leaves out untouched. The map is built in a local and moved into out
  // only after every item has passed, so a mismatch partway through leaves out as it was. A null
  // item becomes an empty string, not a mismatch.
  const nlohmann::json* v = r.Raw(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) return r.Mismatch(key, *v, "map[string]string");
  StringMap m;
  for (const auto& [k, item] : v->items()) {
    if (item.is_null()) {
      m[k] = "";
      continue;
    }
    if (!item.is_string()) return r.Mismatch(key, item, "string");
    m[k] = item.get<std::string>();
  }
  out = std::move(m);
}

// The write helpers below leave their key out entirely for an empty list, empty map, empty text,
// zero or false, so a reader must treat a missing key as that zero value.
void writeStrings(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void writeMap(base::JsonWriter& w, std::string_view key, const StringMap& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

void writeText(base::JsonWriter& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Key(key).String(s);
}

void writeInt(base::JsonWriter& w, std::string_view key, int v) {
  if (v != 0) w.Key(key).Int(v);
}

void writeFlag(base::JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}

}  // namespace

// Each sentinel is built once on first call and deliberately never freed, so every call returns a
// reference to the same Error object, with its message prefixed by "install_source: ".
// nextForError matches errors against these objects.
#define TW_SENTINEL(fn, text)                                                                \
  const base::Error& fn() {                                                                  \
    static const base::Error& e = *new base::Error(base::NewError("install_source: " text)); \
    return e;                                                                                \
  }
TW_SENTINEL(ErrAuthRequired, "authentication required")
TW_SENTINEL(ErrCommandNotFound, "command or runtime not found")
TW_SENTINEL(ErrTargetExists, "target already exists")
TW_SENTINEL(ErrLinkEscapesRoots, "link target escapes skill roots")
TW_SENTINEL(ErrSourceNotReadable, "source is not readable")
TW_SENTINEL(ErrNoManifest, "no installable manifest")
TW_SENTINEL(ErrManifestInvalid, "manifest did not validate")
TW_SENTINEL(ErrKindMismatch, "kind does not match source")
TW_SENTINEL(ErrHostDenied, "host denied the install")
#undef TW_SENTINEL

base::Error newErr(const base::Error& kind, std::string detail) {
  // Builds an errKind error that carries both the sentinel and the detail text; nextForError
  // matches errors built this way against the sentinels.
  return base::MakeError<errKind>(kind, std::move(detail));
}

// Decoding problems are collected in r and checked once at the end through r.Err(); any one of
// them fails the whole request.
std::expected<request, base::Error> decodeRequest(std::string_view args) {
  tool::ArgReader r(args);
  request q;
  r.String("op", q.Op);
  r.String("source", q.Source);
  r.String("kind", q.Kind);
  r.Bool("apply", q.Apply);
  r.String("scope", q.Scope);
  r.String("mode", q.Mode);
  r.String("name", q.Name);
  r.String("transport", q.Transport);
  r.String("command", q.Command);
  r.Strings("args", q.Args);
  readStringMap(r, "env", q.Env);
  readStringMap(r, "headers", q.Headers);
  r.String("tier", q.Tier);
  r.Bool("replace", q.Replace);
  // An absent or null strict leaves q.Strict as it was, so its default stands. A value of another
  // kind is recorded as a mismatch, like the other fields.
  if (const nlohmann::json* v = r.Raw("strict"); v && !v->is_null()) {
    if (v->is_boolean()) {
      q.Strict = v->get<bool>();
    } else {
      r.Mismatch("strict", *v, "bool");
    }
  }
  r.String("planId", q.PlanID);
  if (r.Err()) return base::Fail(r.Err());
  return q;
}

// Runs before any op check. An empty op becomes install, and source is trimmed, so a source of
// only spaces counts as empty in Execute.
void installSourceTool::normalizeRequest(request& r) const {
  r.Source = std::string(base::TrimSpace(r.Source));
  if (r.Op.empty()) r.Op = "install";
  r.Kind = normalizeKind(r.Kind);
  r.Scope = normalizeScope(r.Scope);
  r.Mode = normalizeMode(r.Mode);
  r.Transport = normalizeTransport(r.Transport);
  // An unknown tier stays as written, for validation to report.
  if (auto [tier, known] = normalizeTier(r.Tier); known) r.Tier = tier;
}

// The internal members entry, skill and disconnect are never written by writeAction. Clearing them
// lets a copy be shown or hashed without carrying the parsed entry, the skill candidate or the
// disconnect handle.
action action::publicCopy() const {
  action c = *this;
  c.entry = {};
  c.skill = {};
  c.disconnect = nullptr;
  return c;
}

std::vector<action> publicCopies(const std::vector<action>& actions) {
  std::vector<action> out;
  out.reserve(actions.size());
  for (const auto& a : actions) out.push_back(a.publicCopy());
  return out;
}

// kind, action, status and riskLevel are always written, even when empty; every other field is
// left out when empty. The key order is fixed, so equal actions give equal text, which
// computePlanID hashes.
void writeAction(base::JsonWriter& w, const action& a) {
  w.BeginObject();
  w.Key("kind").String(a.Kind);
  w.Key("action").String(a.Action);
  w.Key("status").String(a.Status);
  w.Key("riskLevel").String(a.RiskLevel);
  writeStrings(w, "riskReasons", a.RiskReasons);
  writeText(w, "name", a.Name);
  writeText(w, "source", a.Source);
  writeText(w, "target", a.Target);
  writeText(w, "configPath", a.ConfigPath);
  writeText(w, "scope", a.Scope);
  writeText(w, "mode", a.Mode);
  writeText(w, "transport", a.Transport);
  writeText(w, "url", a.URL);
  writeText(w, "command", a.Command);
  writeStrings(w, "args", a.Args);
  writeMap(w, "env", a.Env);
  writeMap(w, "headers", a.Headers);
  writeStrings(w, "skills", a.Skills);
  writeInt(w, "skillCount", a.SkillCount);
  writeText(w, "layout", a.Layout);
  writeText(w, "installRoot", a.InstallRoot);
  writeText(w, "canonicalPath", a.CanonicalPath);
  writeFlag(w, "discoverable", a.Discoverable);
  writeFlag(w, "indexed", a.Indexed);
  writeInt(w, "toolCount", a.ToolCount);
  writeStrings(w, "warnings", a.Warnings);
  writeText(w, "error", a.Error);
  writeText(w, "next", a.Next);
  w.EndObject();
}

std::string actionJSON(const action& a) {
  base::JsonWriter w;
  writeAction(w, a);
  return w.Take();
}

kindTally tallyKinds(const std::vector<action>& actions) {
  kindTally t;
  for (const auto& a : actions) {
    if (a.Kind == "skill") ++t.Skill;
    if (a.Kind == "mcp") ++t.MCP;
  }
  return t;
}

// The first action's kind, or mixed as soon as a later action differs, or "" for no actions. For
// example, skill, skill, mcp gives mixed.
std::string kindOf(const std::vector<action>& actions) {
  std::string kind;
  for (const auto& a : actions) {
    if (kind.empty()) {
      kind = a.Kind;
    } else if (a.Kind != kind) {
      return "mixed";
    }
  }
  return kind;
}

// Unlike action fields, ok, status, op, applied, source, kind, scope and mode are always present,
// and kinds always carries both counts. actions is null, not an empty array, when there are none.
std::string responseJSON(const response& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ok").Bool(r.OK);
  w.Key("status").String(r.Status);
  w.Key("op").String(r.Op);
  w.Key("applied").Bool(r.Applied);
  w.Key("source").String(r.Source);
  writeText(w, "name", r.Name);
  w.Key("kind").String(r.Kind);
  w.Key("kinds").BeginObject().Key("skill").Int(r.Kinds.Skill).Key("mcp").Int(r.Kinds.MCP);
  w.EndObject();
  w.Key("scope").String(r.Scope);
  w.Key("mode").String(r.Mode);
  writeText(w, "planId", r.PlanID);
  w.Key("actions");
  if (r.Actions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : r.Actions) writeAction(w, a);
    w.EndArray();
  }
  writeStrings(w, "warnings", r.Warnings);
  writeText(w, "next", r.Next);
  w.EndObject();
  return w.Take();
}

// The global scope uses the user config file when config::UserConfigPath gives one. Otherwise, and
// for every other scope, the path is tarnwick.toml under the workspace root.
std::string installSourceTool::configPath(std::string_view scope) const {
  if (scope == "global") {
    if (std::string user = config::UserConfigPath(); !user.empty()) return user;
  }
  return fileutil::JoinPath(root_, "tarnwick.toml");
}

// Anything but global (after trimming and lowering) becomes project, unless there is no workspace
// root. For example, " Global " gives global, and "" gives project when root_ is "/w" but global
// when root_ is empty.
std::string installSourceTool::normalizeScope(std::string_view scope) const {
  if (base::AsciiLower(base::TrimSpace(scope)) == "global") return "global";
  return base::TrimSpace(root_).empty() ? "global" : "project";
}

// For example, "~/skills" with home_ "/h" gives "/h/skills", and "lib" with root_ "/w" gives
// "/w/lib". When AbsPath fails, the joined path is only cleaned.
std::string installSourceTool::resolvePath(std::string_view text) const {
  std::string p(base::TrimSpace(text));
  if (p == "~") {
    p = home_;
  } else if (p.starts_with("~/")) {
    p = fileutil::JoinPath(home_, p.substr(2));
  }
  if (!fileutil::IsAbsPath(p)) p = fileutil::JoinPath(root_, p);
  if (auto abs = fileutil::AbsPath(p)) return *abs;
  return fileutil::CleanPath(p);
}

// Relative paths are accepted. An absolute path passes only when, once cleaned, it equals home or
// root or lies below one of them. The added "/" keeps "/w2/x" from counting as inside root "/w".
bool isLinkTargetSafe(std::string_view path, std::string_view home, std::string_view root) {
  if (path.empty()) return false;
  if (!path.starts_with('/')) return true;
  std::string p = fileutil::CleanPath(path);
  for (std::string_view base : {home, root}) {
    if (base.empty()) continue;
    std::string b = fileutil::CleanPath(base);
    if (p == b || p.starts_with(b + "/")) return true;
  }
  return false;
}

}  // namespace tarnwick::installsource
