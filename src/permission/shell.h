// Reading a shell command the way bash will run it, as far as the permission checks need:
// whether it is more than one plain command, and which words the program receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::permission {

/// One word of a simple command after quote removal.
struct ShellWord {
  std::string value;         // quotes and escaping backslashes removed; "$NAME" kept as written
  bool expands = false;      // holds a parameter expansion ($NAME, $1, $@ ...) outside '...'
  bool globs = false;        // holds an unquoted *, ?, [ or { (pathname or brace expansion)
  bool leadingMeta = false;  // the first character of the value is such an unquoted meta char
  std::vector<std::string> names;  // the NAME of each $NAME expansion, in order

  /// True when bash may turn this word into other words, one of which could be an option
  /// ("-o ..."): an expansion (split at blanks, any value) or a glob that may match a file
  /// named like an option.
  bool mayBeOption() const;
  /// True when bash passes the value unchanged as exactly one word.
  bool literal() const { return !expands && !globs; }
};

/// The command without the blanks bash skips around it (space, tab and line feed). Any
/// other white space (\v, \f, \r, Unicode spaces) is part of a word to bash, so it stays.
std::string_view trimBashBlanks(std::string_view command);

/// Splits one simple command into its words: blanks separate words, '...' and "..." quote,
/// a backslash escapes, a word beginning with "#" starts a comment. Nothing when the text
/// is beyond this reading: an unterminated quote, or an expansion that computes or
/// re-evaluates text ("${", "$[", "$'", "$\"", "$(").
std::optional<std::vector<ShellWord>> shellWords(std::string_view command);

/// True when the command is more than one plain command or may run code of its own: it
/// contains ";", "|", "&", "<", ">", a line feed, a backquote, "$(", "${" or "$[" anywhere
/// (quoted too: builtins such as test -v and printf -v expand such text again), or bash
/// would build such text itself ("\$\(" and other quoting tricks, $'...'), or a word holds
/// a "[...]" subscript with a "$" in it (evaluated again as an array index), or its quoting
/// is unbalanced. Such commands are never read-only, get no reusable prefix and are not
/// matched by prefix rules.
bool containsShellSyntax(std::string_view command);

}  // namespace tarnwick::permission
