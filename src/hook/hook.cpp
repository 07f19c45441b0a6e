#include "hook/hook.h"

#include <fmt/format.h>
#include <re2/re2.h>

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

std::chrono::milliseconds ResolvedHook::timeout() const {
  return Timeout > 0 ? std::chrono::milliseconds(Timeout) : defaultTimeout(Event);
}

namespace {

// Tool arguments as the payload embeds them; refused when they are not valid JSON.
std::expected<std::string, base::Error> compactRaw(std::string_view raw) {
  if (!base::ValidJson(raw)) {
    return base::Fail(base::NewError("hook: tool arguments are not valid JSON"));
  }
  return base::CompactRawJson(raw);
}

void optText(base::JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}

}  // namespace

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
  if (p.Turn != 0) w.Key("turn").Int(p.Turn);
  optText(w, "message", p.Message);
  optText(w, "trigger", p.Trigger);
  optText(w, "reasoning", p.Reasoning);
  w.EndObject();
  return w.Take();
}

namespace {

std::string underHome(std::string_view home, std::string_view name) {
  std::string h = home.empty() ? config::HomeDir() : std::string(home);
  if (h.empty()) return "";
  return fileutil::JoinPath(fileutil::JoinPath(h, ".tarnwick"), name);
}

bool textMember(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = base::FindField(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<HookConfig> decodeHook(const Json& v) {
  HookConfig h;
  if (v.is_null()) return h;
  if (!v.is_object()) return std::nullopt;
  if (!textMember(v, "match", h.Match) || !textMember(v, "command", h.Command) ||
      !textMember(v, "description", h.Description) || !textMember(v, "cwd", h.Cwd)) {
    return std::nullopt;
  }
  if (const Json* t = base::FindField(v, "timeout"); t && !t->is_null()) {
    if (!t->is_number_integer()) return std::nullopt;
    h.Timeout = t->get<int64_t>();
  }
  return h;
}

using Settings = std::vector<std::pair<std::string, std::vector<HookConfig>>>;

// The hooks of a settings file by event name; nothing when the file cannot be read or any
// value has the wrong type.
std::optional<Settings> readSettings(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto content = fileutil::ReadRegularFile(path, 16 << 20);
  if (!content || content->Truncated) return std::nullopt;
  auto doc = base::ParseJsonFields(content->Text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  Settings out;
  const Json* hooks = doc->is_object() ? base::FindField(*doc, "hooks") : nullptr;
  if (!hooks || hooks->is_null()) return out;
  if (!hooks->is_object()) return std::nullopt;
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    std::vector<HookConfig> list;
    if (!it.value().is_null()) {
      if (!it.value().is_array()) return std::nullopt;
      for (const Json& h : it.value()) {
        auto cfg = decodeHook(h);
        if (!cfg) return std::nullopt;
        list.push_back(std::move(*cfg));
      }
    }
    out.emplace_back(it.key(), std::move(list));
  }
  return out;
}

const std::vector<HookConfig>* hooksOf(const Settings& s, std::string_view event) {
  const std::vector<HookConfig>* found = nullptr;
  for (const auto& [name, list] : s) {
    if (name == event) found = &list;
  }
  return found;
}

void appendResolved(std::vector<ResolvedHook>& out, const std::string& path,
                    std::string_view scope) {
  auto s = readSettings(path);
  if (!s) return;
  for (std::string_view event : Events()) {
    const auto* list = hooksOf(*s, event);
    if (!list) continue;
    for (const HookConfig& h : *list) {
      if (base::TrimSpace(h.Command).empty()) continue;
      ResolvedHook r;
      static_cast<HookConfig&>(r) = h;
      r.Event = std::string(event);
      r.Scope = std::string(scope);
      r.Source = path;
      out.push_back(std::move(r));
    }
  }
}

}  // namespace

std::string GlobalSettingsPath(std::string_view home) { return underHome(home, "settings.json"); }

std::string ProjectSettingsPath(std::string_view root) {
  return fileutil::JoinPath(fileutil::JoinPath(root, ".tarnwick"), "settings.json");
}

std::vector<ResolvedHook> Load(std::string_view root, std::string_view home, bool trusted) {
  std::vector<ResolvedHook> out;
  if (!root.empty() && trusted) appendResolved(out, ProjectSettingsPath(root), "project");
  appendResolved(out, GlobalSettingsPath(home), "global");
  return out;
}

bool ProjectDefinesHooks(std::string_view root) {
  if (root.empty()) return false;
  std::vector<ResolvedHook> hooks;
  appendResolved(hooks, ProjectSettingsPath(root), "project");
  return !hooks.empty();
}

bool MatchesTool(std::string_view tool, const ResolvedHook& h) {
  if (h.Event != kPreToolUse && h.Event != kPostToolUse) return true;
  if (h.Match.empty() || h.Match == "*") return true;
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

Decision decideOutcome(std::string_view event, const SpawnResult& r) {
  if (r.SpawnErr) return Decision::kError;
  if (r.TimedOut) return IsBlocking(event) ? Decision::kBlock : Decision::kWarn;
  if (r.ExitCode == 0) return Decision::kPass;
  if (r.ExitCode == 2 && IsBlocking(event)) return Decision::kBlock;
  return Decision::kWarn;
}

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
  const Spawner& spawn = spawner ? spawner : Spawner(DefaultSpawner);
  auto doc = MarshalPayload(payload);
  std::string stdinText = (doc ? *doc : std::string()) + "\n";
  RunResult out{payload.Event, {}, false};
  for (const ResolvedHook& h : hooks) {
    if (h.Event != payload.Event || !MatchesTool(payload.ToolName, h)) continue;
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

base::Status Trust(std::string_view root, std::string_view home) {
  if (root.empty()) return {};
  std::string path = TrustPath(home);
  if (path.empty())
    return base::Fail(base::NewError("cannot record trust: home directory unknown"));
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
  projects[config::TrustKey(root)] = true;
  if (auto st = fileutil::MkdirAll(fileutil::DirName(path)); !st) return st;
  std::string data = base::JsonIndent(base::JsonEncode(Json{{"projects", projects}}), "  ");
  return fileutil::WriteFileAtomic(path, data, 0644);
}

}  // namespace tarnwick::hook
