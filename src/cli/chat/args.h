// Splitting a command line typed in the chat into words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

/// Splits line into words, character by character. Outside quotes a space or a tab ends a
/// word; other white space (a line feed) is an ordinary character. A double or single quote
/// opens a part taken literally (the other quote included, no escapes) up to the same quote;
/// it begins a word, so "" is an empty word, and glues to unquoted text on either side. An
/// unclosed quote runs to the end. Invalid UTF-8 bytes become U+FFFD.
std::vector<std::string> tokenizeArgs(std::string_view line);

}  // namespace tarnwick::cli
