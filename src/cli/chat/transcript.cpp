/*
 * Draws the visible window of the chat transcript from its already wrapped lines. Each row is one
 * wrapped line, with the selected columns restyled, followed by one scrollbar cell whose thumb
 * geometry comes from the line count, the viewport height and the offset. selectedText copies the
 * same selection as plain text, so the highlight and the copy agree column for column.
 */
#include "cli/chat/transcript.h"

#include <algorithm>

#include "cli/render/theme.h"
#include "style/style.h"
#include "style/width.h"

namespace tarnwick::cli {

std::string wrapTranscript(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  return style::Style().Width(width).Render(text);
}

// Size is height²/total, at least 1. Start maps the offset range [0, total-height] onto [0,
// height-size]. For example, total 100, height 20 and offset 40 give size 4 and start 40*16/80 =
// 8. An offset past the end is clamped by the min.
std::pair<int, int> scrollbarThumb(int total, int height, int offset) {
  if (height >= total) return {0, 0};
  // 64-bit products: a long transcript times a tall window must not overflow.
  const int size = std::max(1, static_cast<int>(int64_t{height} * height / total));
  const int start = static_cast<int>(int64_t{offset} * (height - size) / (total - height));
  return {std::min(start, height - size), size};
}

std::string scrollbarCell(int row, int total, int height, int start, int size) {
  if (height >= total) return " ";
  if (row >= start && row < start + size) return scrollbarThumbStyle.Render("█");
  return scrollbarTrackStyle.Render("│");
}

// end.col is exclusive. A column past the width on the last line is taken as the line's full
// width. On a single line with start.col equal to end.col, from is not below to, so nothing is
// returned.
std::optional<std::pair<int, int>> selSpan(selPos start, selPos end, int line, int width) {
  if (line < start.line || line > end.line) return std::nullopt;
  const int from = line == start.line ? start.col : 0;
  const int to = line == end.line && end.col <= width ? end.col : width;
  if (from >= to) return std::nullopt;
  return std::pair{from, to};
}

std::string chatTUI::renderTranscript() const {
  const int height = viewport.Height();
  if (height < 1) return {};
  const int width = viewport.Width();
  const int total = static_cast<int>(wrappedLines.size());
  const int offset = viewport.YOffset();
  const auto [thumbStart, thumbSize] = scrollbarThumb(total, height, offset);
  const auto [from, to] = sel.ordered();
  const bool marking = sel.active && !sel.empty();
  // The layout step's lines all have the viewport's width, so each row takes its cell
  // directly; other lines are measured and joined as blocks.
  const bool direct = linesFillViewport();
  // The thumb and track cells are the same on every row, so each is rendered at most once. A
  // rendered cell is never empty, not even the " " returned when everything fits, so empty means
  // not yet rendered.
  std::string thumbCell, trackCell;  // each rendered once per frame
  auto cell = [&](int i) -> const std::string& {
    std::string& c = i >= thumbStart && i < thumbStart + thumbSize ? thumbCell : trackCell;
    if (c.empty()) c = scrollbarCell(i, total, height, thumbStart, thumbSize);
    return c;
  };
  std::string rows, cells;
  for (int i = 0; i < height; ++i) {
    if (i > 0) {
      rows += '\n';
      if (!direct) cells += '\n';
    }
    const int idx = offset + i;
    if (idx < 0 || idx >= total) {
      // Rows beyond the transcript are filled with blanks of the full width, so the scrollbar cell
      // stays in its column.
      rows.append(static_cast<size_t>(std::max(width, 0)), ' ');
    } else if (const auto span = marking ? selSpan(from, to, idx, width) : std::nullopt) {
      rows += style::StyleRange(wrappedLines[static_cast<size_t>(idx)], span->first, span->second,
                                selectionStyle);
    } else {
      rows += wrappedLines[static_cast<size_t>(idx)];
    }
    (direct ? rows : cells) += cell(i);
  }
  // In the other case, the rows and the scrollbar cells are built as two separate blocks and
  // joined side by side.
  return direct ? rows : style::JoinHorizontal({rows, cells});
}

// Lines are clamped to those that exist and sliced by display columns, not bytes, then stripped of
// escapes. Trailing blanks are dropped, since wrapping pads lines to the width. Lines are joined
// by single line feeds.
std::string chatTUI::selectedText() const {
  if (!sel.active || sel.empty()) return {};
  const auto [from, to] = sel.ordered();
  const int last = std::min(to.line, static_cast<int>(wrappedLines.size()) - 1);
  std::string out;
  for (int l = std::max(from.line, 0); l <= last; ++l) {
    const std::string& line = wrappedLines[static_cast<size_t>(l)];
    const int a = l == from.line ? from.col : 0;
    const int b = l == to.line ? to.col : style::Width(line);
    std::string piece = style::Strip(style::Slice(line, a, b));
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    if (l > std::max(from.line, 0)) out += '\n';
    out += piece;
  }
  return out;
}

}  // namespace tarnwick::cli
