// The live catalogue and the choice of its language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "i18n/messages.h"

namespace tarnwick::i18n {

/// The live catalogue, the English edition until a language is chosen. Safe to call from
/// any thread: a switch replaces the whole edition at once, so a reader sees either the
/// old edition or the new one, never a mix. The reference stays valid for the whole
/// process; a reader that must not see a switch mid-way keeps the reference it got.
const Messages& Active();

/// Chooses "en" or "zh" from the preferred text, else from envCandidates in order (the
/// first one that normalize recognises decides), else "en"; makes that edition Active and
/// returns its code.
std::string DetectLanguage(std::string_view preferred = {});

/// The values of TARNWICK_LANG, LC_ALL, LC_MESSAGES and LANG, in that order; an unset
/// variable gives an empty text.
std::vector<std::string> envCandidates();

/// "zh", "en" or "" for a language or locale text: trimmed and lower-cased, a text that
/// begins with "zh" or names Chinese is "zh", one that begins with "en" or names English is
/// "en", anything else (C, POSIX, other languages) is "".
std::string normalize(std::string_view text);

/// Makes the edition of code ("zh" for Chinese, anything else English) Active.
void setLanguage(std::string_view code);

}  // namespace tarnwick::i18n
