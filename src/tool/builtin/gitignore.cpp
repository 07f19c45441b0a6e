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

// The text's path elements (split at every "/"; "" gives one empty element).
void splitElements(std::string_view t, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '/') {
      out.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace

WildPattern::WildPattern(std::string_view pattern) : text_(pattern) {
  std::string_view p = text_;
  Element cur;
  // escapedSlash: the element ends at "\/", which keeps its stars single.
  auto endElement = [&](bool escapedSlash) {
    // An element made of stars alone ("**", "***") spans directories; one star does not.
    bool onlyStars = !escapedSlash && cur.tokens.size() == 1 && cur.tokens[0].kind == Token::kStar &&
                     cur.tokens[0].stars >= 2;
    if (onlyStars) cur.tokens.clear(), cur.anyDepth = true;
    // Runs of "**" collapse: each spans zero or more directories, so one does the same.
    if (cur.anyDepth && !elements_.empty() && elements_.back().anyDepth) {
      cur = Element{};
      return;
    }
    elements_.push_back(std::move(cur));
    cur = Element{};
  };
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '/') {
      endElement(false);
      continue;
    }
    if (c == '*') {
      if (!cur.tokens.empty() && cur.tokens.back().kind == Token::kStar) {
        ++cur.tokens.back().stars;
      } else {
        cur.tokens.push_back(Token{Token::kStar, 0, 0, 0, 1});
      }
      continue;
    }
    if (c == '?') {
      cur.tokens.push_back(Token{Token::kAny, 0, 0, 0, 0});
      continue;
    }
    if (c == '[') {
      size_t len = 0;
      (void)matchClass(p.substr(i), 'x', len);
      if (len > 0) {
        cur.tokens.push_back(Token{Token::kClass, 0, i, len, 0});
        i += len - 1;
        continue;
      }
    }
    if (c == '\\' && i + 1 < p.size()) {
      c = p[++i];
      if (c == '/') {  // an escaped "/" still separates elements: nothing else matches it
        endElement(true);
        continue;
      }
    }
    cur.tokens.push_back(Token{Token::kLiteral, c, 0, 0, 0});
  }
  endElement(false);
}

bool WildPattern::tokenMatches(const Token& tok, char c) const {
  switch (tok.kind) {
    case Token::kLiteral:
      return c == tok.ch;
    case Token::kAny:
      return true;
    case Token::kClass: {
      size_t len = 0;
      return matchClass(std::string_view(text_).substr(tok.pos, tok.len), c, len);
    }
    case Token::kStar:
      return false;
  }
  return false;
}

// The two-pointer wildcard match of one element: on a mismatch only the last star
// widens, so the cost is bounded by the product of the lengths.
bool WildPattern::elementMatches(const Element& e, std::string_view t) const {
  const auto& toks = e.tokens;
  size_t pi = 0, ti = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < toks.size() && toks[pi].kind == Token::kStar) {
      starP = pi++;
      starT = ti;
    } else if (pi < toks.size() && tokenMatches(toks[pi], t[ti])) {
      ++pi;
      ++ti;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < toks.size() && toks[pi].kind == Token::kStar) ++pi;
  return pi == toks.size();
}

// Whether the elements [from, to) of the pattern match the text elements at pos.
bool WildPattern::runMatches(size_t from, size_t to, const std::vector<std::string_view>& t,
                             size_t pos) const {
  if (pos + (to - from) > t.size()) return false;
  for (size_t k = from; k < to; ++k) {
    if (!elementMatches(elements_[k], t[pos + k - from])) return false;
  }
  return true;
}

bool WildPattern::Match(std::string_view text) const {
  thread_local std::vector<std::string_view> t;
  splitElements(text, t);
  // Runs of plain elements between the "**" elements: the first is anchored at the start,
  // the last (unless a "**" ends the pattern) at the end, and each one between them is
  // placed leftmost, which leaves the most room for the rest.
  size_t n = elements_.size();
  size_t run = 0;
  while (run < n && !elements_[run].anyDepth) ++run;
  if (run == n) return t.size() == n && runMatches(0, n, t, 0);
  if (!runMatches(0, run, t, 0)) return false;
  size_t pos = run;
  size_t k = run + 1;  // past a "**"
  while (k < n) {
    size_t end = k;
    while (end < n && !elements_[end].anyDepth) ++end;
    if (end == n) {  // the last run: anchored at the end
      size_t len = end - k;
      return t.size() >= pos + len && runMatches(k, end, t, t.size() - len);
    }
    size_t at = pos;
    while (at + (end - k) <= t.size() && !runMatches(k, end, t, at)) ++at;
    if (at + (end - k) > t.size()) return false;
    pos = at + (end - k);
    k = end + 1;
  }
  // The pattern ends with "**", which spans one or more elements (a "**/" before more
  // spans zero or more).
  return t.size() > pos;
}

bool wildMatch(std::string_view pattern, std::string_view text) {
  return WildPattern(pattern).Match(text);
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
    r.body = WildPattern(line);
    rules_.push_back(std::move(r));
  }
}

int GitIgnore::decide(std::string_view path, bool isDir) const {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    if (it->body.Match(it->anchored ? path : base)) return it->negate ? 0 : 1;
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
