/*
 * Renders text through a Style in five steps: normalise line breaks, then wrap it or expand its
 * tabs, then pad every line to a common inner width with background-only blanks, then draw the
 * border, and finally cut lines at the maximum width if one is set. Setters copy the Style through
 * the member-pointer helper with, so a Style is never changed in place. Colour sequences are taken
 * from CurrentProfile() on each call, so a profile change affects only later renders. StyleRange
 * restyles a column range of an already styled line, using SgrState to restore the line's own
 * attributes after the range. JoinHorizontal and JoinVertical lay out rendered blocks with
 * PadRight.
 */
#include "style/style.h"

#include <algorithm>

#include "style/sgr.h"
#include "style/width.h"
#include "style/wrap.h"

namespace tarnwick::style {
namespace {

// Joins the non-empty parameters into one sequence: {"1","","38;5;167"} gives "\x1b[1;38;5;167m".
// When every parameter is empty the result is "", so callers write nothing.
std::string sgrOf(const std::vector<std::string>& params) {
  std::string out;
  for (const std::string& p : params) {
    if (p.empty()) continue;
    out += out.empty() ? "\x1b[" : ";";
    out += p;
  }
  if (!out.empty()) out += 'm';
  return out;
}

// The reset after the text keeps the style from leaking into what follows. With no sequence or no
// text, the text comes back unchanged, so unstyled output holds no escapes.
std::string wrapIn(std::string_view text, const std::string& seq) {
  if (seq.empty() || text.empty()) return std::string(text);
  std::string out = seq;
  out.append(text);
  out.append(kReset);
  return out;
}

// Repeats whole copies of unit while they fit, then fills the rest with blanks: a unit two cells
// wide at width 5 gives two copies and one blank. A unit of width 0 gives blanks only, so the loop
// cannot run forever.
std::string repeatToWidth(std::string_view unit, int width) {
  int w = style::Width(unit);
  if (w <= 0) return std::string(static_cast<size_t>(std::max(width, 0)), ' ');
  std::string out;
  int col = 0;
  while (col + w <= width) {
    out.append(unit);
    col += w;
  }
  out.append(static_cast<size_t>(width - col), ' ');
  return out;
}

// Only the CR of a CRLF pair is dropped; a lone CR is kept.
std::string normaliseNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace

// The Border members in order are top, bottom, left, right, then the corners topLeft, topRight,
// bottomLeft, bottomRight.
Border NormalBorder() { return Border{"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }
Border RoundedBorder() { return Border{"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }

Style Style::Foreground(Color v) const { return with(&Style::fg_, std::move(v)); }
Style Style::Background(Color v) const { return with(&Style::bg_, std::move(v)); }
Style Style::BorderForeground(Color v) const { return with(&Style::borderFg_, std::move(v)); }
Style Style::Bold(bool v) const { return with(&Style::bold_, std::move(v)); }
Style Style::Italic(bool v) const { return with(&Style::italic_, std::move(v)); }
Style Style::Faint(bool v) const { return with(&Style::faint_, std::move(v)); }
Style Style::Reverse(bool v) const { return with(&Style::reverse_, std::move(v)); }
Style Style::Width(int v) const { return with(&Style::width_, std::move(v)); }
Style Style::MaxWidth(int v) const { return with(&Style::maxWidth_, std::move(v)); }
Style Style::PaddingTop(int v) const { return with(&Style::padTop_, std::move(v)); }
Style Style::PaddingRight(int v) const { return with(&Style::padRight_, std::move(v)); }
Style Style::PaddingBottom(int v) const { return with(&Style::padBottom_, std::move(v)); }
Style Style::PaddingLeft(int v) const { return with(&Style::padLeft_, std::move(v)); }
Style Style::BorderTop(bool v) const { return with(&Style::borderTop_, std::move(v)); }
Style Style::BorderRight(bool v) const { return with(&Style::borderRight_, std::move(v)); }
Style Style::BorderBottom(bool v) const { return with(&Style::borderBottom_, std::move(v)); }
Style Style::BorderLeft(bool v) const { return with(&Style::borderLeft_, std::move(v)); }

Style Style::Padding(int top, int right, int bottom, int left) const {
  return PaddingTop(top).PaddingRight(right).PaddingBottom(bottom).PaddingLeft(left);
}

// Sets the border characters and all four sides in a single copy.
Style Style::BorderStyle(Border b, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = std::move(b);
  s.borderTop_ = top;
  s.borderRight_ = right;
  s.borderBottom_ = bottom;
  s.borderLeft_ = left;
  return s;
}

std::string Style::Sequence() const {
  Profile p = CurrentProfile();
  // In the none profile both colours give "", so only the attributes remain.
  return sgrOf({bold_ ? "1" : "", faint_ ? "2" : "", italic_ ? "3" : "", reverse_ ? "7" : "",
                fg_.Foreground(p), bg_.Background(p)});
}

std::string Style::Render(std::string_view text) const {
  std::string s = normaliseNewlines(text);
  // Negative padding counts as zero here and in blanks.
  int hpad = std::max(padLeft_, 0) + std::max(padRight_, 0);
  int wrapAt = width_ - hpad;
  // With width 20 and padding 1 on each side, text wraps at 18. With no width, or when the padding
  // uses all of it, only tabs are expanded, so the widths measured next match what is drawn.
  s = width_ > 0 && wrapAt > 0 ? WordWrap(s, wrapAt) : ExpandTabs(s);
  std::vector<std::string> lines = SplitLines(s);
  // Starts at the wrap width and grows to the widest line, so no line is cut at this stage.
  int inner = width_ > 0 ? std::max(wrapAt, 0) : 0;
  for (const std::string& l : lines) inner = std::max(inner, style::Width(l));

  const std::string seq = Sequence();
  // Padding blanks get only the background, not the attributes or foreground of the text.
  const std::string bgSeq = sgrOf({bg_.Background(CurrentProfile())});
  auto blanks = [&](int n) {
    return wrapIn(std::string(static_cast<size_t>(std::max(n, 0)), ' '), bgSeq);
  };

  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  for (int i = 0; i < padTop_; ++i) out.push_back(blanks(inner + hpad));
  for (const std::string& l : lines) {
    std::string row = blanks(padLeft_);
    row += wrapIn(l, seq);
    // Fills each row to inner + hpad: with inner 18, a line of width 10 and padRight 1, nine
    // blanks follow the line.
    row += blanks(inner - style::Width(l) + padRight_);
    out.push_back(std::move(row));
  }
  for (int i = 0; i < padBottom_; ++i) out.push_back(blanks(inner + hpad));
  std::string rendered = renderBorder(std::move(out), inner + hpad);
  // The cut comes after the border, so it can remove the right border and the right corners.
  if (maxWidth_ <= 0) return rendered;
  std::string cut;
  for (const std::string& l : SplitLines(rendered)) {
    if (!cut.empty()) cut += '\n';
    cut += Cut(l, maxWidth_);
  }
  return cut;
}

// Each side character is wrapped in the border colour by itself, so the resets inside a row cannot
// clip it. A corner appears only when its left or right side is on, and the edge between the
// corners is innerWidth wide.
std::string Style::renderBorder(std::vector<std::string> lines, int innerWidth) const {
  const std::string seq = sgrOf({borderFg_.Foreground(CurrentProfile())});
  auto edge = [&](const std::string& left, const std::string& fill, const std::string& right) {
    std::string e = borderLeft_ ? left : "";
    e += repeatToWidth(fill, innerWidth);
    if (borderRight_) e += right;
    return wrapIn(e, seq);
  };
  std::string out;
  // The top edge ends with '\n', rows are joined with '\n', and no newline follows the last row.
  if (borderTop_) out += edge(border_.topLeft, border_.top, border_.topRight) + "\n";
  const std::string left = borderLeft_ ? wrapIn(border_.left, seq) : "";
  const std::string right = borderRight_ ? wrapIn(border_.right, seq) : "";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += left + lines[i] + right;
  }
  if (borderBottom_) out += "\n" + edge(border_.bottomLeft, border_.bottom, border_.bottomRight);
  return out;
}

// Walks the line segment by segment while counting columns. A cluster with width is inside when it
// overlaps [a, b), and a zero-width cluster is inside when its start column is in the range. With
// a=2 and b=5 on "abcdefg", "cde" is restyled. On entering the range the function writes a reset
// and then the style's sequence.
std::string StyleRange(std::string_view line, int a, int b, const Style& style) {
  if (a >= b) return std::string(line);
  const std::string open = style.Sequence();
  std::string out;
  out.reserve(line.size() + 32);
  SgrState state;
  bool inside = false, done = false;
  int col = 0;
  // Restores the line's own attributes as SgrState has collected them up to this point. Setting
  // done ensures the range is entered only once.
  auto leave = [&] {
    out.append(kReset);
    out += state.Sequence();
    inside = false;
    done = true;
  };
  Segmenter seg(line);
  Segment part;
  while (seg.Next(part)) {
    if (part.escape) {
      if (IsSgr(part.text)) state.Apply(part.text);
      // Escapes inside the range still update state, so the restore at b reflects them, but they
      // are not written.
      if (!inside) out.append(part.text);
      continue;
    }
    int start = col;
    col += part.width;
    // A wide cluster on columns 4–5 with a=5 gives start 4 and col 6, so it is inside and is
    // styled whole.
    bool in = !done && (part.width > 0 ? col > a && start < b : start >= a && start < b);
    if (in && !inside) {
      out.append(kReset);
      out += open;
      inside = true;
    } else if (!in && inside) {
      leave();
    }
    out.append(part.text);
  }
  // A range that runs to the end of the line still gets its reset and restore.
  if (inside) leave();
  return out;
}

// Split always gives at least one piece, so an empty text yields one empty line.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view line : Split(s, '\n')) out.emplace_back(line);
  return out;
}

// Each block is padded to its own widest line, and a row missing in a shorter block becomes blanks
// of that width. Lines are joined with no separator, and an empty list of blocks gives "".
std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t rows = 0;
  for (const std::string& b : blocks) {
    split.push_back(SplitLines(b));
    int w = 0;
    for (const std::string& l : split.back()) w = std::max(w, style::Width(l));
    widths.push_back(w);
    rows = std::max(rows, split.back().size());
  }
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) out += '\n';
    for (size_t i = 0; i < split.size(); ++i) {
      out += PadRight(r < split[i].size() ? split[i][r] : std::string(), widths[i]);
    }
  }
  return out;
}

std::string JoinVertical(const std::vector<std::string>& blocks) {
  std::vector<std::string> lines;
  int w = 0;
  for (const std::string& b : blocks) {
    for (std::string& l : SplitLines(b)) {
      w = std::max(w, style::Width(l));
      lines.push_back(std::move(l));
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += PadRight(lines[i], w);
  }
  return out;
}

}  // namespace tarnwick::style
