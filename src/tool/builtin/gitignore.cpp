#include "tool/builtin/gitignore.h"

namespace tarnwick::tool::builtin {
namespace {

// Matches a character class at p[0] == '['; sets len to the class's length. False with
// len 0 when the class is not closed (then '[' is an ordinary character).
bool matchClass(std::string_view p, char c, size_t& len) {
  size_t i = 1;
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool matched = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      if (hi == '\\' && i + 3 < p.size()) ++i, hi = p[i + 2];
      i += 2;
    }
    auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) matched = true;
    ++i;
  }
  if (i >= p.size()) {
    len = 0;
    return false;
  }
  len = i + 1;
  return matched != negate && c != '/';
}

bool match(std::string_view p, std::string_view t, size_t pi, size_t ti) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
      bool atStart = pi == 0 || p[pi - 1] == '/';
      size_t after = pi;
      while (after < p.size() && p[after] == '*') ++after;
      if (dbl && atStart && (after == p.size() || p[after] == '/')) {
        if (after == p.size()) return true;  // "**" at the end: everything below
        // "**/": zero or more whole directories.
        for (size_t i = ti; i <= t.size(); ++i) {
          if ((i == ti || t[i - 1] == '/') && match(p, t, after + 1, i)) return true;
        }
        return false;
      }
      for (size_t i = ti; i <= t.size(); ++i) {
        if (match(p, t, after, i)) return true;
        if (i < t.size() && t[i] == '/') break;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      if (t[ti] == '/') return false;
    } else if (c == '[') {
      size_t len = 0;
      bool ok = matchClass(p.substr(pi), t[ti], len);
      if (len > 0) {
        if (!ok) return false;
        pi += len;
        ++ti;
        continue;
      }
      if (t[ti] != '[') return false;
    } else {
      if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
      if (t[ti] != c) return false;
    }
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

}  // namespace

bool wildMatch(std::string_view pattern, std::string_view text) {
  return match(pattern, text, 0, 0);
}

GitIgnore::GitIgnore(const std::vector<std::string>& lines) {
  for (std::string_view line : lines) {
    Rule r;
    if (!line.empty() && line[0] == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    if (line.size() > 1 && line.back() == '/') {
      r.dirOnly = true;
      line.remove_suffix(1);
    }
    r.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    r.body = std::string(line);
    rules_.push_back(std::move(r));
  }
}

int GitIgnore::decide(std::string_view path, bool isDir) const {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    if (wildMatch(it->body, it->anchored ? path : base)) return it->negate ? 0 : 1;
  }
  return -1;
}

bool GitIgnore::Match(std::string_view path) const {
  bool isDir = !path.empty() && path.back() == '/';
  if (isDir) path.remove_suffix(1);
  // A path inside an ignored directory is ignored, whatever applies to the path itself.
  for (size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) {
    if (decide(path.substr(0, i), true) == 1) return true;
  }
  return decide(path, isDir) == 1;
}

}  // namespace tarnwick::tool::builtin
