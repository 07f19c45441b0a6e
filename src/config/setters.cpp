/*
 * Changes a configuration record in memory for commands and editors. Each setter normalizes its
 * input, checks it, and either updates cfg or returns a failed Status, leaving cfg as it was.
 * Nothing here writes a file; SaveMinimalProjectAutoPlan in save.cpp reuses SetAutoPlan to check a
 * value before writing it. Providers and plugins are matched by exact name, permission rules by
 * exact trimmed text, skill paths by their CanonicalSkillPath key and skill names by SkillNameKey.
 */
#include "config/setters.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "config/accessors.h"
#include "config/effort.h"
#include "config/paths.h"
#include "config/plugin_cmdline.h"
#include "fileutil/path.h"
#include "permission/policy.h"

namespace tarnwick::config {

namespace {

base::Status fail(std::string message) { return base::Fail(base::NewError(std::move(message))); }

// "" for "auto" and the empty text, "en" and "zh" as such; nothing for anything else.
std::optional<std::string> languageValue(std::string_view value) {
  // Empty input and "auto" both store the empty string. The check runs on the normalizeLower form,
  // and that form is what gets stored.
  std::string v = normalizeLower(value);
  if (v.empty() || v == "auto") return std::string();
  if (v == "en" || v == "zh") return v;
  return std::nullopt;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Replaces the first element named like e (exactly) or appends e.
template <class T>
void upsertByName(std::vector<T>& list, T e) {
  // Names compare exactly, case included. Only the first match is replaced, so any duplicates
  // already in the list stay.
  auto it = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.Name == e.Name; });
  if (it != list.end()) {
    *it = std::move(e);
  } else {
    list.push_back(std::move(e));
  }
}

// The text with a leading "~" (alone, or before a separator) replaced by the home directory.
std::string expandTilde(std::string path) {
  if (path.empty() || path[0] != '~') return path;
  bool alone = path.size() == 1;
  // Only "~" alone, or "~" followed by '/' or '\', is expanded; "~bob/x" and an unknown home
  // directory leave the text unchanged. With home /home/u, "~/skills" becomes JoinPath("/home/u",
  // "skills").
  if (!alone && path[1] != '/' && path[1] != '\\') return path;
  std::string home = HomeDir();
  if (home.empty()) return path;
  return alone ? home : fileutil::JoinPath(home, path.substr(2));
}

}  // namespace

base::Status SetDefaultModel(Config& cfg, std::string_view ref) {
  std::string r(base::TrimSpace(ref));
  if (r.empty()) return fail("set default: empty name");
  // The trimmed reference must resolve through the configured providers. It is stored as typed,
  // not in any resolved form.
  if (!cfg.ResolveModel(r)) {
    return fail(fmt::format("set default: no such model {} (configured: {})", base::GoQuote(r),
                            cfg.providerNames()));
  }
  cfg.DefaultModel = std::move(r);
  return {};
}

base::Status SetAutoPlan(Config& cfg, std::string_view value) {
  std::string v = normalizeLower(value);
  // "ask" is taken as a synonym and stored as "on", so after success the record holds only "on" or
  // "off".
  if (v == "on" || v == "ask") {
    cfg.Agent.AutoPlan = "on";
  } else if (v == "off") {
    cfg.Agent.AutoPlan = "off";
  } else {
    return fail(fmt::format("auto_plan {}: must be off|on", base::GoQuote(value)));
  }
  return {};
}

base::Status SetLanguage(Config& cfg, std::string_view value) {
  auto v = languageValue(value);
  if (!v) return fail(fmt::format("language {}: must be auto|en|zh", base::GoQuote(value)));
  cfg.Language = std::move(*v);
  return {};
}

base::Status SetDesktopLanguage(Config& cfg, std::string_view value) {
  auto v = languageValue(value);
  if (!v) return fail(fmt::format("desktop language {}: must be auto|en|zh", base::GoQuote(value)));
  cfg.Desktop.Language = std::move(*v);
  return {};
}

base::Status SetShowReasoning(Config& cfg, bool show) {
  cfg.UI.ShowReasoning = show;
  return {};
}

base::Status SetProviderEffort(Config& cfg, std::string_view name, std::string_view level) {
  ProviderEntry* p = cfg.Provider(name);
  if (!p) return fail(fmt::format("set provider effort: no provider {}", base::GoQuote(name)));
  // The level is stored in the form normalizeStoredEffort gives; no check is made here that it is
  // a known level.
  p->Effort = normalizeStoredEffort(level);
  return {};
}

base::Status SetProviderThinking(Config& cfg, std::string_view name, std::string_view mode) {
  ProviderEntry* p = cfg.Provider(name);
  if (!p) return fail(fmt::format("set provider thinking: no provider {}", base::GoQuote(name)));
  // Any mode is accepted and stored in its normalizeLower form.
  p->Thinking = normalizeLower(mode);
  return {};
}

bool providerHasAnyModel(const ProviderEntry& p) {
  // A provider has a model if Model or any entry of Models holds more than whitespace.
  return !blank(p.Model) || std::any_of(p.Models.begin(), p.Models.end(),
                                        [](const std::string& m) { return !blank(m); });
}

base::Status validateProvider(const ProviderEntry& p) {
  // Checks run in the order name, kind, base_url, model, and the first failure is the error
  // returned.
  if (blank(p.Name)) return fail("provider: name is required");
  std::string name = base::GoQuote(p.Name);
  if (blank(p.Kind)) return fail(fmt::format("provider {}: kind is required", name));
  if (blank(p.BaseURL)) return fail(fmt::format("provider {}: base_url is required", name));
  if (!providerHasAnyModel(p)) return fail(fmt::format("provider {}: model is required", name));
  return {};
}

base::Status UpsertProvider(Config& cfg, ProviderEntry entry) {
  // Effort fields are normalized before validation, so the stored entry is the normalized one.
  normalizeProviderEffortFields(entry);
  if (auto st = validateProvider(entry); !st) return st;
  upsertByName(cfg.Providers, std::move(entry));
  return {};
}

// The list name is matched in its normalizeLower form. The returned pointer aims into cfg and
// stays valid only while cfg does.
std::expected<std::vector<std::string>*, base::Error> ruleList(Config& cfg, std::string_view list) {
  std::string l = normalizeLower(list);
  if (l == "allow") return &cfg.Permissions.Allow;
  if (l == "ask") return &cfg.Permissions.Ask;
  if (l == "deny") return &cfg.Permissions.Deny;
  return base::Fail(base::NewError(
      fmt::format("unknown permission list {} (want allow|ask|deny)", base::GoQuote(list))));
}

base::Status AddPermissionRule(Config& cfg, std::string_view list, std::string_view rule) {
  auto rules = ruleList(cfg, list);
  if (!rules) return base::Fail(rules.error());
  std::string r(base::TrimSpace(rule));
  if (!permission::ParseRule(r)) {
    return fail(fmt::format(R"x(invalid permission rule {} (want "ToolName" or "ToolName(glob)"))x",
                            base::GoQuote(r)));
  }
  // A rule already present with the same trimmed text is not added again, and this still counts as
  // success.
  if (std::find((*rules)->begin(), (*rules)->end(), r) == (*rules)->end()) {
    (*rules)->push_back(std::move(r));
  }
  return {};
}

std::string CanonicalSkillPath(std::string_view path) {
  // Trims the path, expands variables and then a leading "~", turns backslashes into slashes,
  // makes the path absolute when possible, then cleans and lowercases it. With home /home/u,
  // "~\Skills" and "/home/U/skills" give the same key "/home/u/skills". The key is only used for
  // comparison; the lists keep the text as given.
  std::string p = expandTilde(ExpandVars(base::TrimSpace(path)));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (auto abs = fileutil::AbsPath(p)) p = *abs;
  return base::ToLower(fileutil::CleanPath(p));
}

void removeExcludedSkillPath(Config& cfg, std::string_view key) {
  std::erase_if(cfg.Skills.ExcludedPaths,
                [&](const std::string& e) { return CanonicalSkillPath(e) == key; });
}

base::Status AddSkillPath(Config& cfg, std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return fail("skill path: empty path");
  std::string key = CanonicalSkillPath(p);
  // Adding a path first drops every exclusion with the same key, so the path is never listed and
  // excluded at once.
  removeExcludedSkillPath(cfg, key);
  std::vector<std::string>& paths = cfg.Skills.Paths;
  // A path already listed under the same key is not appended twice; a new one is stored trimmed
  // but otherwise as given.
  bool listed = std::any_of(paths.begin(), paths.end(),
                            [&](const std::string& e) { return CanonicalSkillPath(e) == key; });
  if (!listed) paths.push_back(std::move(p));
  return {};
}

std::expected<bool, base::Error> RemoveSkillPath(Config& cfg, std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return base::Fail(base::NewError("skill path: empty path"));
  std::string key = CanonicalSkillPath(p);
  std::vector<std::string>& paths = cfg.Skills.Paths;
  auto it = std::find_if(paths.begin(), paths.end(),
                         [&](const std::string& e) { return CanonicalSkillPath(e) == key; });
  // Returns false when no listed path has the key. Only the first match is erased, and exclusions
  // are left alone.
  if (it == paths.end()) return false;
  paths.erase(it);
  return true;
}

base::Status SetSkillEnabled(Config& cfg, std::string_view name, bool enabled) {
  std::string_view n = base::TrimSpace(name);
  std::string key = SkillNameKey(n);
  // An empty key marks a name that SkillNameKey rejects.
  if (key.empty()) {
    return fail(fmt::format(
        "skill name {}: use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric",
        base::GoQuote(n)));
  }
  // The list is edited as a copy of DisabledSkillNames() and then stored in Skills.DisabledSkills,
  // replacing what was there. Entries compare by their SkillNameKey.
  std::vector<std::string> list = cfg.DisabledSkillNames();
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const std::string& e) { return SkillNameKey(e) == key; });
  if (enabled && it != list.end()) list.erase(it);
  // Disabling stores the trimmed name as given; enabling removes only the first entry with the
  // same key.
  if (!enabled && it == list.end()) list.emplace_back(n);
  cfg.Skills.DisabledSkills = std::move(list);
  return {};
}

base::Status validatePlugin(const PluginEntry& p) {
  if (blank(p.Name)) return fail("plugin: name is required");
  std::string name = base::GoQuote(p.Name);
  std::string type = normalizeLower(p.Type);
  // An empty type counts as stdio and needs a command; http, sse and streamable-http need a url.
  // The type compares in its normalizeLower form, but messages show it as given.
  if (type.empty() || type == "stdio") {
    if (blank(p.Command)) {
      return fail(fmt::format("plugin {}: command is required for a stdio server", name));
    }
  } else if (type == "http" || type == "sse" || type == "streamable-http") {
    if (blank(p.URL)) {
      return fail(fmt::format("plugin {}: url is required for a {} server", name, p.Type));
    }
  } else {
    return fail(fmt::format("plugin {}: unknown type {} (want stdio|http|sse)", name,
                            base::GoQuote(p.Type)));
  }
  return {};
}

base::Status UpsertPlugin(Config& cfg, PluginEntry entry) {
  // The command line is normalized first, so both validation and the stored entry use the
  // normalized form.
  PluginEntry e = NormalizePluginCommandLine(std::move(entry)).Entry;
  if (auto st = validatePlugin(e); !st) return st;
  upsertByName(cfg.Plugins, std::move(e));
  return {};
}

bool RemovePlugin(Config& cfg, std::string_view name) {
  auto it = std::find_if(cfg.Plugins.begin(), cfg.Plugins.end(),
                         [&](const PluginEntry& p) { return p.Name == name; });
  // Matching is exact, and only the first plugin with the name is removed; false means no plugin
  // had that name.
  if (it == cfg.Plugins.end()) return false;
  cfg.Plugins.erase(it);
  return true;
}

}  // namespace tarnwick::config
