/*
 * Works out which model and effort a sub-agent or skill run uses and how that identity is
 * recorded. skillRef applies one lookup order to both settings: the per-skill table under each key
 * from subagentModelKeys, then the skill's own field, then the agent-wide fallback.
 * subagentEffectiveIdentity starts from the base provider entry and swaps in whatever the
 * requested or base model reference resolves to. It then normalises the requested effort against
 * the resulting entry and returns the "provider/model" text with the effective effort.
 */
#include "boot/subagent.h"

#include <algorithm>

#include "base/text.h"
#include "boot/boot_internal.h"
#include "config/effort.h"

namespace tarnwick::boot {

const std::string_view kSubagentSystemPrompt =
    "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\n"
    "Use the provided tools to investigate or act. Return a single final answer that is "
    "concise\n"
    "and self-contained — the parent will see only that answer, not your tool calls or "
    "reasoning.\n"
    "If you need to ask for clarification, fail with a precise question instead of guessing.";

namespace {

std::string replaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

/// The per-skill entry of table under the skill's keys, else the skill's own value, else
/// the agent-wide fallback.
std::string skillRef(const config::StringMap* table, const std::string* fallback,
                     const skill::Skill& s, std::string_view own) {
  if (table) {
    // A blank table value counts as absent, so the next key, and after that the next level, is
    // tried.
    for (const std::string& key : subagentModelKeys(s.Name)) {
      auto it = table->find(key);
      if (it != table->end() && !base::TrimSpace(it->second).empty()) return trimmed(it->second);
    }
  }
  if (!base::TrimSpace(own).empty()) return trimmed(own);
  // With no configuration the fallback is null and the result is empty.
  return fallback ? trimmed(*fallback) : std::string();
}

std::string identityModel(const config::ProviderEntry& e, const std::string& ref) {
  std::string name = trimmed(e.Name);
  std::string model = trimmed(e.Model);
  // Example: name "openai" and model "m1" give "openai/m1"; with only the name, "openai"; with
  // neither, the reference as given.
  if (!name.empty() && !model.empty()) return name + "/" + model;
  if (!name.empty()) return name;
  if (!model.empty()) return model;
  return ref;
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::TrimSpace(t).empty()) return trimmed(t);
  }
  return "";
}

std::vector<std::string> subagentModelKeys(std::string_view skillName) {
  std::string name = trimmed(skillName);
  if (name.empty()) return {};
  std::vector<std::string> keys;
  // Example: "code-review" yields "code-review" and "code_review"; the third variant equals the
  // first and is not repeated.
  for (std::string k : {name, replaceAll(name, '-', '_'), replaceAll(name, '_', '-')}) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  }
  return keys;
}

std::string subagentModelRef(const config::Config* cfg, const skill::Skill& s) {
  // A null cfg passes a null table and a null fallback, so only the skill's own value can count.
  return skillRef(cfg ? &cfg->Agent.SubagentModels : nullptr,
                  cfg ? &cfg->Agent.SubagentModel : nullptr, s, s.Model);
}

std::string subagentEffortRef(const config::Config* cfg, const skill::Skill& s) {
  return skillRef(cfg ? &cfg->Agent.SubagentEfforts : nullptr,
                  cfg ? &cfg->Agent.SubagentEffort : nullptr, s, s.Effort);
}

std::pair<std::string, std::string> subagentEffectiveIdentity(const config::Config* cfg,
                                                              std::string_view baseModelRef,
                                                              const config::ProviderEntry* base,
                                                              std::string_view model,
                                                              std::string_view effort) {
  config::ProviderEntry entry = base ? *base : config::ProviderEntry{};
  std::string requested = trimmed(model);
  // A requested model takes precedence; otherwise the base reference is resolved again.
  std::string ref = requested.empty() ? trimmed(baseModelRef) : requested;
  if (cfg && !ref.empty()) {
    if (auto resolved = cfg->ResolveModel(ref)) {
      // A resolved entry replaces the base entry whole, its effort included.
      entry = std::move(*resolved);
    } else if (!requested.empty()) {
      // A requested model that does not resolve is kept as text on the base entry; an unresolved
      // base reference changes nothing.
      entry.Model = ref;
    }
  } else if (!cfg && !requested.empty()) {
    // Without a configuration nothing can resolve, so the requested model is stored as written.
    entry.Model = requested;
  }
  if (std::string e = trimmed(effort); !e.empty()) {
    auto normalized = config::NormalizeEffort(&entry, e);
    // When normalising fails, the raw effort is kept, so this never returns an error.
    entry.Effort = normalized ? *normalized : e;
  }
  // The reference is passed along so identityModel can fall back to it when the entry has neither
  // name nor model.
  return {identityModel(entry, ref), trimmed(config::EffectiveEffort(&entry))};
}

}  // namespace tarnwick::boot
