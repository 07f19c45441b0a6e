/*
 * Reads hook definitions from the project's and the user's settings files, encodes an event as one
 * JSON line, and runs the matching hooks through a spawner, turning each exit into a decision.
 * Load calls appendResolved for each file. appendResolved reads and decodes the file through
 * readSettings, decodeEvent and decodeHook, collects a warning for each refused part, and skips a
 * file whose device and inode were already seen. Run marshals the payload once, then spawns each
 * matching hook of that event in list order, records an Outcome and stops at the first block.
 * Trust rewrites the trust file and keeps the file's existing boolean entries.
 */
#include "hook/hook.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "base/json.h"
#include "base/json_keys.h"
#include "base/json_raw.h"
#include "base/text.h"
#include "config/paths.h"
#include "config/trust.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"

namespace tarnwick::hook {

using Json = nlohmann::json;

// This is the order readSettings walks a file's "hooks" object, and so the order of one file's
// loaded hooks. A key not listed here is never looked up.
const std::vector<std::string_view>& Events() {
  static const std::vector<std::string_view> kAll = {
      kPreToolUse,   kPostToolUse, kUserPromptSubmit, kStop,         kPostLLMCall,
      kSessionStart, kSessionEnd,  kSubagentStop,     kNotification, kPreCompact};
  return kAll;
}

bool IsBlocking(std::string_view event) {
  return event == kPreToolUse || event == kUserPromptSubmit;
}

std::chrono::milliseconds defaultTimeout(std::string_view event) {
  return IsBlocking(event) ? std::chrono::seconds(5) : std::chrono::seconds(30);
}

// A Timeout of 0 or below falls back to the event's default: a PreToolUse hook with -1 gets 5000
// ms, a Stop hook with 0 gets 30000 ms.
std::chrono::milliseconds ResolvedHook::timeout() const {
  return Timeout > 0 ? std::chrono::milliseconds(Timeout) : defaultTimeout(Event);
}

namespace {

// Tool arguments as the payload embeds them; refused when they are not valid JSON.
std::expected<std::string, base::Error> compactRaw(std::string_view raw) {
  // Validated first, so malformed arguments fail the whole payload instead of being spliced raw
  // into the document.
  if (!base::ValidJson(raw)) {
    return base::Fail(base::NewError("hook: tool arguments are not valid JSON"));
  }
  return base::CompactRawJson(raw);
}

// Empty text is left out of the payload rather than written as an empty string.
void optText(base::JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}

}  // namespace

// event and cwd are always written, even when empty; every other field only when set. ToolArgs
// goes in as compact raw JSON, not as a string.
std::expected<std::string, base::Error> MarshalPayload(const Payload& p) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String(p.Event).Key("cwd").String(p.Cwd);
  optText(w, "toolName", p.ToolName);
  if (!p.ToolArgs.empty()) {
    auto args = compactRaw(p.ToolArgs);
    if (!args) return base::Fail(args.error());
    w.Key("toolArgs").Raw(*args);
  }
  optText(w, "toolResult", p.ToolResult);
  optText(w, "prompt", p.Prompt);
  optText(w, "lastAssistantText", p.LastAssistantText);
  // Turn 0 counts as unset and is left out, like the empty strings.
  if (p.Turn != 0) w.Key("turn").Int(p.Turn);
  optText(w, "message", p.Message);
  optText(w, "trigger", p.Trigger);
  optText(w, "reasoning", p.Reasoning);
  w.EndObject();
  return w.Take();
}

namespace {

// An empty home asks config::HomeDir. If that is empty too, the result is empty, which
// readSettings treats as no file, so no relative ".tarnwick" path is read.
std::string underHome(std::string_view home, std::string_view name) {
  std::string h = home.empty() ? config::HomeDir() : std::string(home);
  if (h.empty()) return "";
  return fileutil::JoinPath(fileutil::JoinPath(h, ".tarnwick"), name);
}

// A JSON value's kind with its article, for the texts that say why an entry was refused.
std::string kindOf(const Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  // Integers fall through to type_name. Only non-integral numbers are called "a fraction", which
  // is what the timeout message needs to tell apart.
  if (v.is_number() && !v.is_number_integer()) return "a fraction";
  return fmt::format("a {}", v.type_name());
}

// Why a member of a hook object cannot be read, or empty when it can. "match", "command",
// "description" and "cwd" are text, "timeout" whole milliseconds; null means absent.
std::string memberFault(const Json& obj, std::string_view key) {
  const Json* v = base::FindField(obj, key);
  if (!v || v->is_null()) return "";
  // A timeout of 1.5 gives "\"timeout\" is a fraction, not a whole number of milliseconds". A
  // negative integer passes here and later selects the event's default.
  if (key == "timeout") {
    if (v->is_number_integer()) return "";
    return fmt::format("\"timeout\" is {}, not a whole number of milliseconds", kindOf(*v));
  }
  if (v->is_string()) return "";
  return fmt::format("\"{}\" is {}, not text", key, kindOf(*v));
}

// Absent, null or non-text members read as empty. decodeHook calls this only after memberFault has
// accepted the member.
std::string textOf(const Json& obj, std::string_view key) {
  const Json* v = base::FindField(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// One hook object, or why it cannot be read. A null entry is a hook without a command.
std::expected<HookConfig, std::string> decodeHook(const Json& v) {
  HookConfig h;
  if (v.is_null()) return h;
  if (!v.is_object())
    return std::unexpected(fmt::format("the entry is {}, not an object", kindOf(v)));
  // Every member is checked before any is read, so one bad member refuses the whole entry instead
  // of leaving a partly filled hook.
  for (std::string_view key : {"match", "command", "description", "cwd", "timeout"}) {
    if (std::string fault = memberFault(v, key); !fault.empty()) return std::unexpected(fault);
  }
  h.Match = textOf(v, "match");
  h.Command = textOf(v, "command");
  h.Description = textOf(v, "description");
  h.Cwd = textOf(v, "cwd");
  if (const Json* t = base::FindField(v, "timeout"); t && t->is_number_integer()) {
    h.Timeout = t->get<int64_t>();
  }
  return h;
}

// The hooks of one settings file by event name, the file's identity, and a warning for
// every part that could not be read. A file that cannot be read at all gives one warning
// (none when it does not exist); an entry of the wrong shape is left out with a warning
// of its own, so the well-formed entries beside it stay active.
struct SettingsFile {
  // Holds one pair per event key that held a list, in Events() order, even when every entry in
  // that list was refused.
  std::vector<std::pair<std::string, std::vector<HookConfig>>> byEvent;
  // Stays zero when the file could not be read; appendResolved then treats the file as having no
  // identity and never deduplicates it.
  std::pair<dev_t, ino_t> id{};
  std::vector<std::string> warnings;
};

std::string fileWarning(const std::string& path, std::string_view reason) {
  return fmt::format("hooks in {}: {}; its hooks are not active", path, reason);
}

std::string entryWarning(const std::string& path, size_t n, std::string_view event,
                         std::string_view reason) {
  return fmt::format("hooks in {}: entry {}: {}: {}; that entry is not active", path, n, event,
                     reason);
}

std::vector<HookConfig> decodeEvent(const std::string& path, std::string_view event,
                                    const Json& list, std::vector<std::string>& warnings) {
  std::vector<HookConfig> out;
  for (size_t i = 0; i < list.size(); ++i) {
    auto cfg = decodeHook(list[i]);
    if (!cfg) {
      warnings.push_back(entryWarning(path, i + 1, event, cfg.error()));
      continue;
    }
    out.push_back(std::move(*cfg));
  }
  return out;
}

std::optional<SettingsFile> readSettings(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // 16 << 20 is 16 MiB; a longer file comes back marked Truncated rather than as an error.
  auto content = fileutil::ReadRegularFile(path, 16 << 20);
  if (!content) {
    // A missing file yields nothing, not even a warning; any other read failure gives one
    // file-level warning.
    if (base::Is(content.error(), base::ErrorKind::kNotExist)) return std::nullopt;
    return SettingsFile{{}, {}, {fileWarning(path, content.error().message())}};
  }
  SettingsFile out;
  out.id = {content->Device, content->Inode};
  if (content->Truncated) {
    out.warnings.push_back(fileWarning(path, "the file is larger than 16 MiB"));
    return out;
  }
  auto doc = base::ParseJsonFields(content->Text);
  // A document that is plain null counts as an empty object: no hooks and no warning.
  if (!doc || !(doc->is_object() || doc->is_null())) {
    out.warnings.push_back(fileWarning(path, "the file is not a JSON object"));
    return out;
  }
  const Json* hooks = doc->is_object() ? base::FindField(*doc, "hooks") : nullptr;
  // A file without "hooks", or with "hooks": null, contributes nothing and is not an error.
  if (!hooks || hooks->is_null()) return out;
  if (!hooks->is_object()) {
    out.warnings.push_back(fileWarning(path, "\"hooks\" is not an object"));
    return out;
  }
  for (std::string_view event : Events()) {
    auto it = hooks->find(std::string(event));
    if (it == hooks->end() || it->is_null()) continue;
    if (!it->is_array()) {
      out.warnings.push_back(
          fileWarning(path, fmt::format("{} is {}, not a list", event, kindOf(*it))));
      continue;
    }
    // Entry warnings go into the same list as file warnings, in file order, and entries are
    // numbered from 1.
    out.byEvent.emplace_back(event, decodeEvent(path, event, *it, out.warnings));
  }
  return out;
}

using FileID = std::pair<dev_t, ino_t>;

// Adds the hooks of the file at path unless a file of the same identity was loaded already
// (the project's file may be the user's one: a workspace at the home folder, or a link).
void appendResolved(Loaded& out, std::set<FileID>& seen, const std::string& path,
                    std::string_view scope) {
  auto s = readSettings(path);
  if (!s) return;
  // A file already loaded under another path is skipped whole, warnings included, so nothing is
  // reported twice.
  if (s->id != FileID{} && !seen.insert(s->id).second) return;
  for (std::string& w : s->warnings) out.Warnings.push_back(std::move(w));
  for (const auto& [event, list] : s->byEvent) {
    for (const HookConfig& h : list) {
      // Entries whose command is empty or only whitespace, null entries among them, are dropped
      // without a warning.
      if (base::TrimSpace(h.Command).empty()) continue;
      ResolvedHook r;
      // Copies the HookConfig part, then fills the fields only the load knows.
      static_cast<HookConfig&>(r) = h;
      r.Event = event;
      r.Scope = std::string(scope);
      r.Source = path;
      out.Hooks.push_back(std::move(r));
    }
  }
}

}  // namespace

std::string GlobalSettingsPath(std::string_view home) { return underHome(home, "settings.json"); }

std::string ProjectSettingsPath(std::string_view root) {
  return fileutil::JoinPath(fileutil::JoinPath(root, ".tarnwick"), "settings.json");
}

// The project file is read first, so its hooks run before the user's. When both paths name one
// file, that file keeps the "project" scope and the global read is skipped.
Loaded Load(std::string_view root, std::string_view home, bool trusted) {
  Loaded out;
  std::set<FileID> seen;
  if (!root.empty() && trusted) appendResolved(out, seen, ProjectSettingsPath(root), "project");
  appendResolved(out, seen, GlobalSettingsPath(home), "global");
  return out;
}

// Reads the project file whatever the trust; trust only gates Load.
bool ProjectDefinesHooks(std::string_view root) {
  if (root.empty()) return false;
  Loaded project;
  std::set<FileID> seen;
  // The user's own file, when the project's is the same file, is no project hook.
  if (auto global = readSettings(GlobalSettingsPath()); global) seen.insert(global->id);
  appendResolved(project, seen, ProjectSettingsPath(root), "project");
  return !project.Hooks.empty();
}

// Only the two tool events filter on the tool name. An empty match or "*" fits every tool.
bool MatchesTool(std::string_view tool, const ResolvedHook& h) {
  if (h.Event != kPreToolUse && h.Event != kPostToolUse) return true;
  if (h.Match.empty() || h.Match == "*") return true;
  // The pattern is anchored whole: "Bash|Read" becomes "^(?:Bash|Read)$", which matches "Read" but
  // not "ReadFile". A pattern RE2 rejects matches no tool. The pattern is compiled anew on each
  // call.
  RE2 re("^(?:" + h.Match + ")$", RE2::Quiet);
  return re.ok() && RE2::FullMatch(tool, re);
}

std::string_view DecisionName(Decision d) {
  switch (d) {
    case Decision::kPass:
      return "pass";
    case Decision::kWarn:
      return "warn";
    case Decision::kBlock:
      return "block";
    case Decision::kError:
      return "error";
  }
  return "";
}

namespace {

// Checks run in this order: a spawn failure is an error; a time-out blocks only a blocking event;
// exit 0 passes; exit 2 blocks a blocking event; any other exit, and exit 2 on a non-blocking
// event, only warns.
Decision decideOutcome(std::string_view event, const SpawnResult& r) {
  if (r.SpawnErr) return Decision::kError;
  if (r.TimedOut) return IsBlocking(event) ? Decision::kBlock : Decision::kWarn;
  if (r.ExitCode == 0) return Decision::kPass;
  if (r.ExitCode == 2 && IsBlocking(event)) return Decision::kBlock;
  return Decision::kWarn;
}

// The hook's own stderr wins. Without it, the report falls back to the spawn error, then to a
// time-out note naming the limit.
std::string stderrFor(const SpawnResult& r, std::chrono::milliseconds limit) {
  std::string_view err = base::TrimSpace(r.Stderr);
  if (!err.empty()) return std::string(err);
  if (r.SpawnErr) return r.SpawnErr.message();
  if (r.TimedOut) return "hook timed out after " + base::GoDuration(limit);
  return "";
}

}  // namespace

RunResult Run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks,
              const Spawner& spawner, const Payload& payload) {
  // The conditional yields a temporary Spawner whose life the reference extends; an empty spawner
  // falls back to DefaultSpawner.
  const Spawner& spawn = spawner ? spawner : Spawner(DefaultSpawner);
  auto doc = MarshalPayload(payload);
  // Marshalled once and shared by every hook; the newline ends the single JSON line. When
  // marshalling fails, the hooks still run and read only the newline.
  std::string stdinText = (doc ? *doc : std::string()) + "\n";
  RunResult out{payload.Event, {}, false};
  for (const ResolvedHook& h : hooks) {
    // Hooks of other events, and tool hooks whose match does not fit, leave no Outcome.
    if (h.Event != payload.Event || !MatchesTool(payload.ToolName, h)) continue;
    // A hook's own cwd overrides the payload's working directory.
    SpawnInput in{h.Command, h.Cwd.empty() ? payload.Cwd : h.Cwd, stdinText, h.timeout()};
    auto start = std::chrono::steady_clock::now();
    SpawnResult r = spawn(ctx, in);
    Outcome o;
    o.Hook = h;
    o.Decision = decideOutcome(h.Event, r);
    o.ExitCode = r.ExitCode;
    o.Stdout = r.Stdout;
    o.Stderr = stderrFor(r, in.Timeout);
    o.TimedOut = r.TimedOut;
    o.Truncated = r.Truncated;
    o.Duration = std::chrono::steady_clock::now() - start;
    out.Outcomes.push_back(std::move(o));
    // Hooks after the first block do not run; Blocked tells the caller the event was vetoed.
    if (out.Outcomes.back().Decision == Decision::kBlock) {
      out.Blocked = true;
      break;
    }
  }
  return out;
}

std::string TrustPath(std::string_view home) { return config::TrustPath(home); }

bool IsTrusted(std::string_view root, std::string_view home) {
  return config::IsTrusted(root, home);
}

// An empty root records nothing and succeeds.
base::Status Trust(std::string_view root, std::string_view home) {
  if (root.empty()) return {};
  std::string path = TrustPath(home);
  if (path.empty())
    return base::Fail(base::NewError("cannot record trust: home directory unknown"));
  // Starts empty, so an unreadable or malformed trust file is replaced rather than failing. Only
  // boolean entries of an existing "projects" object are carried over.
  Json projects = Json::object();
  if (auto content = fileutil::ReadRegularFile(path, 16 << 20); content) {
    auto doc = base::ParseJsonFields(content->Text);
    if (doc && doc->is_object()) {
      const Json* p = base::FindField(*doc, "projects");
      if (p && p->is_object()) {
        for (auto it = p->begin(); it != p->end(); ++it) {
          if (it.value().is_boolean()) projects[it.key()] = it.value();
        }
      }
    }
  }
  // Set after the old entries are copied, so it overrides an existing false for the same key.
  projects[config::TrustKey(root)] = true;
  if (auto st = fileutil::MkdirAll(fileutil::DirName(path)); !st) return st;
  // The directory is created first; the file is then replaced atomically with mode 0644.
  std::string data = base::JsonIndent(base::JsonEncode(Json{{"projects", projects}}), "  ");
  return fileutil::WriteFileAtomic(path, data, 0644);
}

}  // namespace tarnwick::hook
