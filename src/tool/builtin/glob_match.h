// File-name pattern matching with the conventional rules of this platform: "*" matches
// any run of characters other than "/", "?" one such character, "[...]" a character class
// ("[^...]" negated, ranges with "-"), and a backslash escapes the next character. A
// malformed pattern (an unclosed "[", a trailing backslash, an empty or inverted class
// part) is an error, reported even when the name does not match.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::tool::builtin {

/// "syntax error in pattern".
const base::Error& ErrBadPattern();

/// Whether name matches pattern as a whole.
std::expected<bool, base::Error> matchName(std::string_view pattern, std::string_view name);

/// Whether suffix matches rel or any tail of it (rel without its first k elements), "*"
/// never crossing "/": "*.go" matches "a/b/x.go", "test/*.go" matches "a/test/x.go".
bool matchGlobSuffix(std::string_view rel, std::string_view suffix);

/// The paths matching pattern (wildcards allowed in every element): the names of each
/// directory in sorted order, directories as well as files. A pattern without wildcards
/// gives itself when the path exists. Unreadable or missing directories give nothing.
std::expected<std::vector<std::string>, base::Error> expandGlob(std::string_view pattern);

}  // namespace tarnwick::tool::builtin
