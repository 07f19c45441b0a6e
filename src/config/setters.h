// Changing a configuration record in memory: each setter validates and normalises what it is
// given and either changes the record completely or returns an error with a fixed text and
// leaves it as it was. Nothing here touches a file (saving: save.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::config {

/// default_model = the trimmed reference as typed, when it resolves.
base::Status SetDefaultModel(Config& cfg, std::string_view ref);
/// agent.auto_plan: "on" (also for "ask") or "off".
base::Status SetAutoPlan(Config& cfg, std::string_view value);
/// language: "en", "zh", or "" for "auto" and the empty text.
base::Status SetLanguage(Config& cfg, std::string_view value);
/// desktop.language, as SetLanguage.
base::Status SetDesktopLanguage(Config& cfg, std::string_view value);
/// ui.show_reasoning; never fails.
base::Status SetShowReasoning(Config& cfg, bool show);
/// effort of the first provider named exactly name ("auto" and "off" stored empty).
base::Status SetProviderEffort(Config& cfg, std::string_view name, std::string_view level);
/// thinking of the first provider named exactly name, trimmed and lower-cased.
base::Status SetProviderThinking(Config& cfg, std::string_view name, std::string_view mode);
/// Replaces the provider of the entry's exact name whole, or appends it.
base::Status UpsertProvider(Config& cfg, ProviderEntry entry);
/// Name, kind, base URL and a model are required, checked in that order.
base::Status validateProvider(const ProviderEntry& p);
/// model or one entry of models is not blank.
bool providerHasAnyModel(const ProviderEntry& p);

/// permissions.allow, .ask or .deny by its name (trimmed, any case).
std::expected<std::vector<std::string>*, base::Error> ruleList(Config& cfg, std::string_view list);
/// Appends the trimmed rule to a list unless the list holds it already.
base::Status AddPermissionRule(Config& cfg, std::string_view list, std::string_view rule);

/// Appends a skill root (as typed) unless one with the same key is listed; removes the
/// exclusions with that key.
base::Status AddSkillPath(Config& cfg, std::string_view path);
/// Removes the first skill root with the key of path; whether one was removed.
std::expected<bool, base::Error> RemoveSkillPath(Config& cfg, std::string_view path);
/// Removes every excluded root with the key of path (the key given).
void removeExcludedSkillPath(Config& cfg, std::string_view key);
/// The comparison key of a skill root: trimmed, ${VAR} expanded, a leading ~ expanded, made
/// absolute, cleaned (backslashes count as separators) and lower-cased.
std::string CanonicalSkillPath(std::string_view path);
/// Enables or disables a skill by name; also drops invalid and duplicate entries.
base::Status SetSkillEnabled(Config& cfg, std::string_view name, bool enabled);

/// Replaces the plugin of the entry's exact name in place, or appends it.
base::Status UpsertPlugin(Config& cfg, PluginEntry entry);
/// A name, and a command for a stdio server or a url for a remote one.
base::Status validatePlugin(const PluginEntry& p);
/// Removes the first plugin named exactly name; whether one was removed.
bool RemovePlugin(Config& cfg, std::string_view name);

}  // namespace tarnwick::config
