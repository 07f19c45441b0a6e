// Display width of terminal text: grapheme clusters measured in cells, escape sequences
// counted as nothing, and the cuts and pads that keep a styled text intact.
//
// Width of one cluster: the width of its first code point that has one (East Asian wide
// and fullwidth characters and emoji presentation count 2); a cluster holding U+FE0F
// (emoji presentation selector) is 2; a pair of regional indicators (a flag) is 2.
// Combining marks, zero-width characters and control characters count 0; each byte of
// invalid UTF-8 is a cluster of its own and counts 1. Nothing here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::style {

inline constexpr char kEsc = '\x1b';

/// The length of the escape sequence that begins at s[i], or 0 when s[i] is not ESC.
/// Recognised: CSI (ESC [ … final byte); OSC (ESC ]), DCS (ESC P), SOS (ESC X), PM (ESC ^)
/// and APC (ESC _) up to BEL or ST (ESC \); two-byte and intermediate forms (ESC 7,
/// ESC ( B). An unterminated sequence runs to the end of s; an ESC followed by anything
/// else is one byte long.
size_t EscapeLength(std::string_view s, size_t i);

/// True for an SGR sequence: CSI, parameter bytes only (digits, ';' and ':'), final 'm'.
bool IsSgr(std::string_view esc);

/// One piece of a text: an escape sequence or one grapheme cluster.
struct Segment {
  std::string_view text;
  int width = 0;        // cells; 0 for escapes
  bool escape = false;  // an escape sequence
  char32_t first = 0;   // the cluster's first code point (U+FFFD for an invalid byte)
};

/// Walks a text segment by segment, front to back. The text must outlive the walker.
class Segmenter {
 public:
  explicit Segmenter(std::string_view s) : s_(s) {}
  /// The next segment; false at the end.
  bool Next(Segment& out);
  /// Byte offset of the next segment.
  size_t Position() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

/// The width of one cluster (without escapes).
int ClusterWidth(std::string_view cluster);

/// Display width in cells.
int Width(std::string_view s);

/// s without any escape sequence.
std::string Strip(std::string_view s);

/// The first n cells of s, without a cut marker. Every escape sequence of s is kept (also
/// those after the cut, so closing resets survive); a wide character that would cross
/// the edge is left out; a cluster is never split. This is the take-left of a text.
std::string Cut(std::string_view s, int n);

/// The last n cells of s: clusters that start before the window (a wide character
/// crossing its left edge included) are left out; every escape sequence is kept.
std::string TakeRight(std::string_view s, int n);

/// The cells of s from column from (inclusive) to column to (exclusive); clusters that
/// cross either edge are left out; every escape sequence of s is kept.
std::string Slice(std::string_view s, int from, int to);

/// s followed by blanks up to n cells; unchanged when it is already as wide or wider.
std::string PadRight(std::string_view s, int n);

/// s cut at every sep (one empty piece for an empty s).
std::vector<std::string_view> Split(std::string_view s, char sep);

/// True for the white space that word wrapping breaks at: Unicode white space (Go's
/// unicode.IsSpace) except the no-break space U+00A0.
bool IsBreakingSpace(char32_t r);

}  // namespace tarnwick::style
