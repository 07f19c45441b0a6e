/*
 * Measures and cuts terminal text. Segmenter is at the centre: it yields a whole escape sequence
 * (its length from EscapeLength, width 0), a lone invalid byte (width 1), or a grapheme cluster
 * grown with utf8proc's stateful break rule and measured by ClusterMeasure. Width, Slice, Cut,
 * TakeRight and ClusterWidth all sum or filter these segments, and Width and Cut take a fast path
 * for printable ASCII, where one byte is one cell. Clusters never grow across an ESC byte, so
 * escapes always come out as segments of their own.
 */
#include "style/width.h"

#include <utf8proc.h>

#include <climits>

#include "base/text.h"

namespace tarnwick::style {
namespace {

constexpr char32_t kVS16 = 0xFE0F;

bool isRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// Decodes the rune at s[i]; false for an invalid byte (Go's RuneError of size 1).
bool decodeValid(std::string_view s, size_t i, char32_t& r, size_t& size) {
  // Only a one-byte RuneError counts as invalid, so a properly encoded U+FFFD in the input is a
  // valid rune.
  base::DecodedRune d = base::DecodeRune(s, i);
  r = d.rune;
  size = d.size;
  return !(d.rune == base::kRuneError && d.size == 1);
}

// Measures a cluster as it grows: the first code point with a width, VS16 and flags.
struct ClusterMeasure {
  int first = 0;
  bool haveFirst = false;
  bool vs16 = false;
  int regional = 0;

  // Only the first code point with a positive width sets first, so combining marks and joined code
  // points add nothing. The VS16 flag and the regional count cover the whole cluster.
  void add(char32_t r) {
    if (r == kVS16) vs16 = true;
    if (isRegionalIndicator(r)) ++regional;
    if (!haveFirst) {
      int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
      if (w > 0) {
        first = w;
        haveFirst = true;
      }
    }
  }
  // Two regional indicators give 2; a symbol of width 1 followed by U+FE0F gives 2; a cluster
  // whose code points all have width 0 gives 0.
  int width() const {
    if (regional >= 2) return 2;
    if (vs16 && first == 1) return 2;
    return first;
  }
};

// Returns true for an empty text, so its width is 0.
bool isPrintableAscii(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

bool inRange(std::string_view s, size_t j, unsigned char lo, unsigned char hi) {
  return j < s.size() && static_cast<unsigned char>(s[j]) >= lo &&
         static_cast<unsigned char>(s[j]) <= hi;
}

// The index of the first byte at or after j outside lo..hi.
size_t skipBytes(std::string_view s, size_t j, unsigned char lo, unsigned char hi) {
  while (inRange(s, j, lo, hi)) ++j;
  return j;
}

// Scans a control string (OSC, DCS, SOS, PM, APC) from its first content byte up to
// BEL or ST; returns the index just past the terminator, or s.size() when there is none.
size_t controlStringEnd(std::string_view s, size_t j) {
  for (; j < s.size(); ++j) {
    if (s[j] == '\a') return j + 1;
    if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
  }
  return s.size();
}

}  // namespace

size_t EscapeLength(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != kEsc) return 0;
  if (i + 1 >= s.size()) return 1;
  switch (s[i + 1]) {
    case '[': {
      // Parameter bytes 0x30–0x3F come first, then intermediate bytes 0x20–0x2F. For "\x1b[31m" j
      // stops on 'm', so the length is 5.
      size_t j = skipBytes(s, skipBytes(s, i + 2, 0x30, 0x3F), 0x20, 0x2F);
      if (j >= s.size()) return s.size() - i;
      // A malformed sequence ends before the byte that broke it.
      return inRange(s, j, 0x40, 0x7E) ? j + 1 - i : j - i;
    }
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      return controlStringEnd(s, i + 2) - i;
    default:
      break;
  }
  // "ESC ( B" skips "(" and ends on "B", giving 3; "ESC 7" gives 2. A bare ESC followed by any
  // other byte gives 1.
  size_t j = skipBytes(s, i + 1, 0x20, 0x2F);
  return inRange(s, j, 0x30, 0x7E) ? j + 1 - i : 1;
}

bool IsSgr(std::string_view esc) {
  // "\x1b[m" passes; Apply then sees one empty parameter and resets.
  if (esc.size() < 3 || esc[0] != kEsc || esc[1] != '[' || esc.back() != 'm') return false;
  for (size_t i = 2; i + 1 < esc.size(); ++i) {
    char c = esc[i];
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  }
  return true;
}

bool Segmenter::Next(Segment& out) {
  if (pos_ >= s_.size()) return false;
  if (s_[pos_] == kEsc) {
    size_t n = EscapeLength(s_, pos_);
    out = Segment{s_.substr(pos_, n), 0, true, 0};
    pos_ += n;
    return true;
  }
  char32_t r;
  size_t size;
  if (!decodeValid(s_, pos_, r, size)) {
    out = Segment{s_.substr(pos_, 1), 1, false, base::kRuneError};
    ++pos_;
    return true;
  }
  ClusterMeasure m;
  m.add(r);
  size_t end = pos_ + size;
  utf8proc_int32_t state = 0;
  char32_t prev = r;
  // Growth also stops at an invalid byte, which then becomes its own segment on the next call.
  while (end < s_.size() && s_[end] != kEsc) {
    char32_t next;
    size_t nsize;
    if (!decodeValid(s_, end, next, nsize)) break;
    // The state starts at 0 for each cluster and carries the rule's context across pairs, which
    // multi-code-point sequences need.
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next), &state))
      break;
    m.add(next);
    prev = next;
    end += nsize;
  }
  out = Segment{s_.substr(pos_, end - pos_), m.width(), false, r};
  pos_ = end;
  return true;
}

int ClusterWidth(std::string_view cluster) {
  Segmenter seg(cluster);
  Segment s;
  int w = 0;
  while (seg.Next(s)) w += s.width;
  return w;
}

int Width(std::string_view s) {
  // Control bytes such as a tab fail this test and go to the segmenter, where they count 0.
  if (isPrintableAscii(s)) return static_cast<int>(s.size());
  Segmenter seg(s);
  Segment part;
  int w = 0;
  while (seg.Next(part)) w += part.width;
  return w;
}

std::string Strip(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t esc = s.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    // EscapeLength is at least 1 here because s[esc] is ESC, so the loop always moves on.
    i = esc + EscapeLength(s, esc);
  }
  return out;
}

std::string Slice(std::string_view s, int from, int to) {
  std::string out;
  out.reserve(s.size());
  Segmenter seg(s);
  Segment part;
  int col = 0;
  while (seg.Next(part)) {
    if (part.escape) {
      out.append(part.text);
      continue;
    }
    int start = col;
    col += part.width;
    // A cluster is kept only when it lies wholly within [from, to); a zero-width cluster is kept
    // when it starts inside. With to=3, a wide cluster on columns 2–3 ends at 4 and is dropped.
    if (start >= from && col <= to && (part.width > 0 || start < to)) out.append(part.text);
  }
  return out;
}

std::string Cut(std::string_view s, int n) {
  // Printable ASCII no longer than n bytes is returned as it is. A negative n keeps only the
  // escapes.
  if (n >= 0 && static_cast<size_t>(n) >= s.size() && isPrintableAscii(s)) return std::string(s);
  return Slice(s, 0, n);
}

// When n is larger than the width, from is negative and the whole text is kept.
std::string TakeRight(std::string_view s, int n) { return Slice(s, Width(s) - n, INT_MAX); }

std::string PadRight(std::string_view s, int n) {
  std::string out(s);
  int w = Width(s);
  if (w < n) out.append(static_cast<size_t>(n - w), ' ');
  return out;
}

// Adjacent separators give empty pieces, and a trailing separator gives a trailing empty piece:
// "a\n" gives {"a", ""}.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool IsBreakingSpace(char32_t r) { return r != 0xA0 && base::IsSpace(r); }

}  // namespace tarnwick::style
