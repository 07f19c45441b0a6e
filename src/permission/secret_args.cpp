// Arguments that would put a secret in front of the model without asking: variables of
// the user's environment (API keys, tokens) and the environment files of processes under
// /proc. Paths are judged as bash will expand them: brace alternatives one by one, and a
// glob by what it could match.

#include <fnmatch.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "permission/bash_args.h"
#include "permission/option_words.h"

namespace tarnwick::permission {
namespace {

constexpr size_t kMaxAlternatives = 256;
constexpr size_t kMaxBraces = 64;

// Variables whose values are locations and names, not credentials.
bool harmlessVariable(std::string_view name) {
  return contains({"HOME", "PWD", "OLDPWD", "USER", "SHELL", "TERM", "PATH"}, name);
}

bool couldMatch(const std::string& pattern, const char* name, bool globs) {
  if (!globs) return pattern == name;
  return ::fnmatch(pattern.c_str(), name, 0) == 0;
}

// The brace group "{...}" that starts at open, if it is one: the index of its closing
// brace and whether it holds a top-level comma; nothing when unclosed.
std::optional<size_t> closingBrace(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) return i;
  }
  return std::nullopt;
}

// Top-level comma-separated parts of the inside of a brace group.
std::vector<std::string_view> braceParts(std::string_view inside) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '{') ++depth;
    if (inside[i] == '}') --depth;
    if (inside[i] == ',' && depth == 0) {
      parts.push_back(inside.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(inside.substr(start));
  return parts;
}

// Brace expansion as bash does it, from position `from` on; a sequence "{a..z}" becomes
// "*", which matches at least what it would produce. False when the result would exceed
// kMaxAlternatives words.
bool expandBraces(const std::string& s, size_t from, std::vector<std::string>& out) {
  for (size_t open = s.find('{', from); open != std::string::npos; open = s.find('{', open + 1)) {
    auto close = closingBrace(s, open);
    if (!close) break;
    std::string_view inside = std::string_view(s).substr(open + 1, *close - open - 1);
    std::vector<std::string_view> parts = braceParts(inside);
    std::string head = s.substr(0, open);
    std::string tail = s.substr(*close + 1);
    if (parts.size() > 1) {
      for (std::string_view part : parts) {
        if (!expandBraces(head + std::string(part) + tail, open, out)) return false;
      }
      return true;
    }
    if (inside.find("..") != std::string_view::npos) {
      return expandBraces(head + "*" + tail, open, out);
    }
  }
  out.push_back(s);
  return out.size() <= kMaxAlternatives;
}

std::vector<std::string_view> pathComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool hasParentStep(const std::vector<std::string_view>& parts) {
  for (std::string_view p : parts) {
    if (p == "..") return true;
  }
  return false;
}

// An absolute path that may lead into /proc: it is "/", starts at /proc (or at a glob
// that could be "proc"), or climbs with "..", also out of links such as /dev/fd.
bool mayEnterProc(std::string_view path, bool globs) {
  if (!path.starts_with('/')) return false;
  std::vector<std::string_view> parts = pathComponents(path);
  if (parts.empty() || hasParentStep(parts)) return true;
  return couldMatch(std::string(parts[0]), "proc", globs);
}

// A path whose last element is, or could glob to, "environ" under /proc.
bool namesEnvironFile(std::string_view path, bool globs) {
  std::vector<std::string_view> parts = pathComponents(path);
  if (parts.empty()) return false;
  std::string last(parts.back());
  if (last == "environ") return true;  // wherever it is: a link may lead to /proc
  if (!globs || !couldMatch(last, "environ", true)) return false;
  return hasParentStep(parts) || mayEnterProc(path, true);
}

// grep -r, rg and diff -r read every file below a directory; from "/" or /proc that
// includes every process's environment file.
bool searchesProc(std::string_view command, std::string_view path, bool globs) {
  if (!contains({"grep", "egrep", "fgrep", "rg", "diff"}, command)) return false;
  return mayEnterProc(path, globs);
}

bool wordRevealsSecrets(std::string_view command, const ShellWord& w) {
  for (const std::string& name : w.names) {
    if (!harmlessVariable(name)) return true;
  }
  std::vector<std::string> paths;
  bool braces = w.globs && w.value.find('{') != std::string::npos;
  if (!braces) {
    paths.push_back(w.value);
  } else if (std::count(w.value.begin(), w.value.end(), '{') > static_cast<long>(kMaxBraces) ||
             !expandBraces(w.value, 0, paths)) {
    return true;  // too many alternatives to judge
  }
  for (const std::string& p : paths) {
    if (namesEnvironFile(p, w.globs) || searchesProc(command, p, w.globs)) return true;
  }
  return false;
}

}  // namespace

bool argumentsRevealSecrets(std::string_view command, std::span<const ShellWord> args) {
  for (const ShellWord& w : args) {
    if (wordRevealsSecrets(command, w)) return true;
  }
  return false;
}

}  // namespace tarnwick::permission
