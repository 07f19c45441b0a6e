/*
 * Implements the file-name matching behind glob. matchName splits a pattern into chunks, each a
 * run of leading stars followed by literal text, and matches them left to right against the name.
 * When a chunk that follows a star misses, it is retried one character further on, never past "/".
 * The first fit is kept, with no backtracking into earlier chunks. Syntax is still checked after a
 * mismatch. expandGlob lists directories through globDir and expands wildcard directory parts
 * recursively, and matchGlobSuffix tries a pattern on each tail of a relative path.
 */
#include "tool/builtin/glob_match.h"

#include <sys/stat.h>

#include <optional>

#include "base/text.h"
#include "fileutil/path.h"
#include "tool/builtin/walk.h"

namespace tarnwick::tool::builtin {
namespace {

// star is set when the run was preceded by one or more "*". chunk is the text up to the next star
// outside a class, and rest is the remainder, starting at that star.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// The next run of the pattern: leading stars, then text up to the next star outside a
// class.
Chunk scanChunk(std::string_view p) {
  Chunk c;
  // Consecutive stars act as one, so "**.go" gives star true and chunk ".go".
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  size_t i = 0;
  // A backslash keeps the escaped character in the chunk, and so does a "*" inside "[...]". For
  // example, "[*]x*y" splits into chunk "[*]x" and rest "*y".
  for (; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (p[i] == '[') {
      inRange = true;
    } else if (p[i] == ']') {
      inRange = false;
    } else if (p[i] == '*' && !inRange) {
      break;
    }
  }
  c.chunk = p.substr(0, i);
  c.rest = p.substr(i);
  return c;
}

// One character of a class, escapes resolved.
std::expected<char32_t, base::Error> getEsc(std::string_view& chunk) {
  // A class item cannot start with an unescaped "-" or "]", so "[-a]" is an error.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return base::Fail(ErrBadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return base::Fail(ErrBadPattern());
  }
  auto r = base::DecodeRune(chunk);
  // An undecodable byte in the pattern counts as a syntax error.
  if (r.rune == 0xFFFD && r.size == 1) return base::Fail(ErrBadPattern());
  chunk.remove_prefix(r.size);
  // Something must follow each item, at least the closing "]", so "[a" fails here.
  if (chunk.empty()) return base::Fail(ErrBadPattern());
  return r.rune;
}

// Matches a class starting after its "["; updates chunk past the class.
std::expected<bool, base::Error> matchClass(std::string_view& chunk, char32_t r) {
  // Only "^" negates a class here; "!" does not.
  bool negated = !chunk.empty() && chunk[0] == '^';
  if (negated) chunk.remove_prefix(1);
  bool match = false;
  for (int n = 0;; ++n) {
    // "]" closes the class only after at least one item, so "[]" is an error rather than a
    // literal.
    if (!chunk.empty() && chunk[0] == ']' && n > 0) {
      chunk.remove_prefix(1);
      break;
    }
    auto lo = getEsc(chunk);
    if (!lo) return base::Fail(lo.error());
    char32_t hi = *lo;
    // getEsc guarantees that a character remains, so chunk[0] is in range here.
    if (chunk[0] == '-') {
      chunk.remove_prefix(1);
      auto h = getEsc(chunk);
      if (!h) return base::Fail(h.error());
      hi = *h;
    }
    // Every item is tested. For example, "[a-c]" against 'b' gives lo 'a' and hi 'c', which is a
    // match, and the "]" ends the loop on the next pass.
    if (*lo <= r && r <= hi) match = true;
  }
  return match != negated;
}

// Matches chunk at the start of s; the rest of s when it matched, nothing when not.
std::expected<std::optional<std::string_view>, base::Error> matchChunk(std::string_view chunk,
                                                                       std::string_view s) {
  bool failed = false;  // keep scanning to find syntax errors
  while (!chunk.empty()) {
    // Once set, failed stays set. s is no longer read, but the rest of the chunk is still parsed,
    // so a bad class later in it is reported.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        // A class consumes one whole UTF-8 character from s, not one byte.
        auto d = base::DecodeRune(s);
        r = d.rune;
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      auto m = matchClass(chunk, r);
      if (!m) return base::Fail(m.error());
      if (!*m) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        // "?" takes any one character except "/".
        if (s[0] == '/') failed = true;
        s.remove_prefix(base::DecodeRune(s).size);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return base::Fail(ErrBadPattern());
    }
    // Literals compare byte by byte. For example, chunk "a?c" on "abcd" leaves "d".
    if (!failed) {
      if (chunk[0] != s[0]) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  // A mismatch gives an empty optional; an error is returned only for bad syntax.
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

bool hasMeta(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

// The names in dir matching pattern, joined to dir, in sorted order.
std::expected<void, base::Error> globDir(const std::string& dir, std::string_view pattern,
                                         std::vector<std::string>& out) {
  struct stat st {};
  // A path that is missing, not a directory or unreadable yields nothing rather than an error.
  // Only a bad pattern fails.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto entries = readDirSorted(dir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    auto m = matchName(pattern, e.name);
    if (!m) return base::Fail(m.error());
    if (*m) out.push_back(fileutil::JoinPath(dir, e.name));
  }
  return {};
}

}  // namespace

const base::Error& ErrBadPattern() {
  // The error is allocated once and never destroyed, so every call returns the same instance, and
  // it stays valid during static destruction.
  static const base::Error& err = *new base::Error(base::NewError("syntax error in pattern"));
  return err;
}

std::expected<bool, base::Error> matchName(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A trailing star matches the rest of the name only if that rest holds no "/".
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto t = matchChunk(c.chunk, name);
    if (!t) return base::Fail(t.error());
    // A fit at the current position is taken if it ends the name or more chunks follow. A last
    // chunk that leaves characters over falls through to the star retry.
    if (*t && (t->value().empty() || !pattern.empty())) {
      name = t->value();
      continue;
    }
    bool advanced = false;
    if (c.star) {
      // The star swallows one more character per try and stops at "/". For example, "*.go" on
      // "a.go.go" rejects the fit at ".go.go", which leaves ".go" over, and takes the one at the
      // final ".go".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t2 = matchChunk(c.chunk, name.substr(i + 1));
        if (!t2) return base::Fail(t2.error());
        if (!*t2) continue;
        if (pattern.empty() && !t2->value().empty()) continue;
        name = t2->value();
        advanced = true;
        break;
      }
    }
    if (advanced) continue;
    // Before answering no, make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      Chunk r = scanChunk(pattern);
      pattern = r.rest;
      if (auto chk = matchChunk(r.chunk, ""); !chk) return base::Fail(chk.error());
    }
    return false;
  }
  // After all chunks are matched, the whole name must be used up.
  return name.empty();
}

bool matchGlobSuffix(std::string_view rel, std::string_view suffix) {
  for (;;) {
    // A syntax error counts as no match for that tail. Each pass drops one leading element of rel.
    auto m = matchName(suffix, rel);
    if (m && *m) return true;
    size_t slash = rel.find('/');
    if (slash == std::string_view::npos) return false;
    rel.remove_prefix(slash + 1);
  }
}

std::expected<std::vector<std::string>, base::Error> expandGlob(std::string_view pattern) {
  // Matching against an empty name surfaces syntax errors before any directory is read.
  if (auto chk = matchName(pattern, ""); !chk) return base::Fail(chk.error());
  std::vector<std::string> out;
  if (!hasMeta(pattern)) {
    struct stat st {};
    // The check uses lstat, so a dangling symlink still counts as existing, and the pattern is
    // returned unchanged.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return out;
  }
  size_t slash = pattern.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash + 1));
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // The directory part without its trailing separator ("." when empty).
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!hasMeta(dir)) {
    if (auto st = globDir(dir, file, out); !st) return base::Fail(st.error());
    return out;
  }
  // Guards against recursing on the same pattern again.
  if (dir == pattern) return base::Fail(ErrBadPattern());
  // Each directory part is expanded first, and then each matching directory is listed with the
  // last element. Results therefore come grouped by directory, in sorted order.
  auto dirs = expandGlob(dir);
  if (!dirs) return base::Fail(dirs.error());
  for (const auto& d : *dirs) {
    if (auto st = globDir(d, file, out); !st) return base::Fail(st.error());
  }
  return out;
}

}  // namespace tarnwick::tool::builtin
