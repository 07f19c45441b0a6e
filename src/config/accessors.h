// Normalisers behind the Config accessors that other packages also use on their own.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::config {

/// One of the twelve palette names (normalised), or empty.
std::string normalizeThemeStyle(std::string_view style);
/// "quit" for "exit" or "quit" (normalised); "background" otherwise.
std::string normalizeCloseBehavior(std::string_view behavior);
/// Whether name is 1 to 64 ASCII letters, digits, ".", "_" or "-", beginning with a letter
/// or digit. Tested as given.
bool IsValidSkillName(std::string_view name);
/// The comparison key of a skill name: the trimmed name lower-cased when valid, else empty.
std::string SkillNameKey(std::string_view name);
/// "eager", "background" (empty or "background") or "lazy" (anything else).
std::string resolvedMCPTier(std::string_view tier);
/// Trimmed and lower-cased (Unicode).
std::string normalizeLower(std::string_view text);

}  // namespace tarnwick::config
