/*
 * Builds comparable path keys by cleaning paths lexically under Windows or POSIX rules and then
 * lower-casing them. cleanPath splits off a volume name with volumeNameLen, then walks the rest
 * element by element, appending to an output buffer and backing up over it for ".." with
 * dropLastElement. normalizePath unifies both separators first, so cleanPath only meets the
 * style's own separator.
 */
#include "evidence/path.h"

#include <algorithm>

#include "base/text.h"
#include "evidence/lower.h"

namespace tarnwick::evidence {

namespace {

struct Rules {
  PathStyle style;
  char sep() const { return style == PathStyle::kWindows ? '\\' : '/'; }
  // Under Windows "/" also separates; under POSIX a backslash is an ordinary character.
  bool isSep(char c) const { return c == '/' || (style == PathStyle::kWindows && c == '\\'); }
};

struct Cut {
  std::string_view before, after;
  bool found;
};

Cut cutAtSeparator(std::string_view s, const Rules& rules) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (rules.isSep(s[i])) return {s.substr(0, i), s.substr(i + 1), true};
  }
  return {s, {}, false};
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume name: "C:", "\\host\share", "\\.\device" or
// "\\?\UNC\host\share". Always 0 for POSIX paths.
size_t volumeNameLen(std::string_view path, const Rules& rules) {
  if (rules.style != PathStyle::kWindows || path.size() < 2) return 0;
  if (path[1] == ':' && isAsciiLetter(path[0])) return 2;
  if (!rules.isSep(path[0]) || !rules.isSep(path[1])) return 0;
  Cut first = cutAtSeparator(path.substr(2), rules);
  Cut second = cutAtSeparator(first.after, rules);
  // No separator after the share, as in "\\host\share" or "\\host", makes the whole text the
  // volume.
  if (!second.found) return path.size();
  std::string_view rest = second.after;
  // For "\\host\share\dir" (16 bytes) rest is "dir", so the volume is 16 - 3 - 1 = 12 bytes,
  // "\\host\share".
  if (first.before != "." && first.before != "?") return path.size() - rest.size() - 1;
  // "\\?\UNC\host\share\x" takes host and share into the volume too.
  if (base::AsciiLower(second.before) == "unc") {
    Cut host = cutAtSeparator(rest, rules);
    Cut share = cutAtSeparator(host.after, rules);
    if (!share.found) return path.size();
    rest = share.after;
  }
  return path.size() - rest.size() - 1;
}

// Drops the last element written after the protected prefix of length floor.
void dropLastElement(std::string& out, size_t floor, const Rules& rules) {
  // Called only when out is longer than floor, so out is non-empty. "/a/b" with floor 1 becomes
  // "/a", "/a" becomes "/", and "../a" with floor 2 becomes "..".
  size_t w = out.size() - 1;
  while (w > floor && !rules.isSep(out[w])) --w;
  out.resize(w);
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const Rules rules{style};
  size_t volLen = volumeNameLen(path, rules);
  std::string_view volume = path.substr(0, volLen);
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    bool unc = volLen > 1 && rules.isSep(path[0]) && rules.isSep(path[1]);
    // A bare drive such as "C:" becomes "C:."; a UNC volume stays as written.
    return unc ? std::string(path) : std::string(path) + ".";
  }
  const bool rooted = rules.isSep(rest[0]);
  const size_t n = rest.size();
  std::string out;
  // dotdot is the length ".." may not back over: the root separator, then any leading ".."
  // elements.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(rules.sep());
    r = dotdot = 1;
  }
  auto endsElement = [&](size_t i) { return i == n || rules.isSep(rest[i]); };
  while (r < n) {
    if (rules.isSep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && endsElement(r + 1)) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && endsElement(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        dropLastElement(out, dotdot, rules);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(rules.sep());
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A separator goes only between elements, never after the root one.
      if (out.size() != (rooted ? 1u : 0u)) out.push_back(rules.sep());
      for (; r < n && !rules.isSep(rest[r]); ++r) out.push_back(rest[r]);
    }
  }
  if (out.empty()) out = ".";
  return std::string(volume) + out;
}

std::string normalizePath(std::string_view path, PathStyle style) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return {};
  std::string p(trimmed);
  const char sep = Rules{style}.sep();
  std::replace_if(
      p.begin(), p.end(), [](char c) { return c == '\\' || c == '/'; }, sep);
  // Under Windows "C:/Dir/../File.TXT " gives "c:\file.txt".
  return unicodeLower(cleanPath(p, style));
}

std::vector<std::string> normalizePaths(const std::vector<std::string>& paths, PathStyle style) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string n = normalizePath(p, style);
    // Blank inputs give "" and are dropped.
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tarnwick::evidence
