// What the composition root hands the task tool and the skill runner about sub-agents: the
// fixed sub-agent prompt, the model and effort a skill run asks for, and the identity (model
// and effort) recorded for a run.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "skill/skill.h"

namespace tarnwick::boot {

/// The system prompt of every sub-agent the task tool starts.
extern const std::string_view kSubagentSystemPrompt;

/// The first text that is not blank, trimmed; empty when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

/// The keys per-skill settings are looked up under: the trimmed name, then with "-" as "_",
/// then with "_" as "-", without repeats; none for a blank name.
std::vector<std::string> subagentModelKeys(std::string_view skillName);

/// The model of a skill run: the agent's subagent_models entry under the first key that
/// has one, else the skill's own model, else the agent's subagent_model. cfg may be null.
std::string subagentModelRef(const config::Config* cfg, const skill::Skill& s);
/// The same for the effort (subagent_efforts, the skill's effort, subagent_effort).
std::string subagentEffortRef(const config::Config* cfg, const skill::Skill& s);

/// The model and effort recorded for a run that asks for model and effort on top of the
/// base entry (cfg and base may be null). Never fails: what does not resolve is kept as
/// text.
std::pair<std::string, std::string> subagentEffectiveIdentity(const config::Config* cfg,
                                                              std::string_view baseModelRef,
                                                              const config::ProviderEntry* base,
                                                              std::string_view model,
                                                              std::string_view effort);

}  // namespace tarnwick::boot
