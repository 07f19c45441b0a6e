// A gitignore pattern matcher: compiled from a list of pattern lines, it answers whether
// a "/"-separated path relative to the repository root is ignored. Immutable after
// construction, so safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tool::builtin {

/// The rules: a leading "/" (or any "/" before the last character) anchors a pattern at
/// the root, otherwise it matches the last element at any depth; "**" between slashes
/// spans any number of directories; "*", "?" and "[...]" never cross "/"; a backslash
/// escapes; a trailing "/" restricts a pattern to directories (a path ending in "/");
/// "!" re-includes; the last matching pattern decides; a path inside an ignored directory
/// is ignored, as git does, whatever later patterns say about the path itself.
class GitIgnore {
 public:
  explicit GitIgnore(const std::vector<std::string>& lines);

  /// path is relative to the root, "/"-separated; a trailing "/" marks a directory.
  bool Match(std::string_view path) const;

 private:
  struct Rule {
    std::string body;  // without "!", leading "/" and trailing "/"
    bool negate = false;
    bool dirOnly = false;
    bool anchored = false;
  };
  // The last rule matching path decides: 1 ignored, 0 re-included, -1 no rule matched.
  int decide(std::string_view path, bool isDir) const;

  std::vector<Rule> rules_;
};

/// Matches text against a wildcard pattern where "*", "?" and "[...]" never cross "/",
/// "**" between slashes spans directories, and a backslash escapes the next character.
bool wildMatch(std::string_view pattern, std::string_view text);

}  // namespace tarnwick::tool::builtin
