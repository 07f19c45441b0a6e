// A gitignore pattern matcher: compiled from a list of pattern lines, it answers whether
// a "/"-separated path relative to the repository root is ignored. Immutable after
// construction, so safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tool::builtin {

/// A wildcard pattern compiled once: "*", "?" and "[...]" never cross "/", an element
/// of two or more stars alone spans directories (runs of them collapse into one), and a
/// backslash escapes the next character. Matching splits the text at "/" and matches
/// element by element with the two-pointer wildcard algorithm, placing the runs between
/// "**" elements leftmost, so its cost is polynomial in the lengths, never exponential.
class WildPattern {
 public:
  WildPattern() = default;
  explicit WildPattern(std::string_view pattern);
  bool Match(std::string_view text) const;

 private:
  struct Token {
    enum Kind { kLiteral, kAny, kClass, kStar } kind;
    char ch;     // kLiteral
    size_t pos;  // kClass: where the class starts in text_
    size_t len;  // kClass: its length
    int stars;   // kStar: how many stars in the run
  };
  struct Element {
    std::vector<Token> tokens;
    bool anyDepth = false;  // "**": spans whole elements
  };
  bool tokenMatches(const Token& tok, char c) const;
  bool elementMatches(const Element& e, std::string_view t) const;
  bool runMatches(size_t from, size_t to, const std::vector<std::string_view>& t,
                  size_t pos) const;

  std::string text_;
  std::vector<Element> elements_;
};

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
    WildPattern body;  // without "!", leading "/" and trailing "/"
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
