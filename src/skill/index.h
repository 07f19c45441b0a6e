// The skills index: a section of the system prompt that lists the visible skills one line
// each, so the model knows what it can invoke.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace tarnwick::skill {

/// The prompt with the index of skills appended; prompt unchanged when skills is empty.
std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills);

/// "- name[ tag] — description", the description clipped so that name, tag and description
/// take at most 130 runes.
std::string indexLine(const Skill& s);
/// s cut to budget runes, the last one replaced by "…" (budget 1: the first rune alone).
std::string clipRunes(std::string_view s, size_t budget);

}  // namespace tarnwick::skill
