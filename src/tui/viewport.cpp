/*
 * Scrolls a window over lines held in the viewport or borrowed by pointer. Each change of height
 * or content re-clamps the offset, and View builds only the rows in the window, passing each
 * through the row function when one is set.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "style/style.h"
#include "style/width.h"

namespace tarnwick::tui {

void Viewport::SetHeight(int h) {
  height_ = h < 0 ? 0 : h;
  SetYOffset(offset_);
}

void Viewport::SetContent(std::string_view content) { SetLines(style::SplitLines(content)); }

void Viewport::SetLines(std::vector<std::string> lines) {
  lines_ = std::move(lines);
  ref_ = nullptr;
  SetYOffset(offset_);
}

void Viewport::SetLinesRef(const std::vector<std::string>* lines) {
  lines_.clear();
  ref_ = lines;
  SetYOffset(offset_);
}

// With 10 lines and height 4 the largest offset is 6; with 3 lines it is 0.
int Viewport::MaxYOffset() const { return std::max(0, static_cast<int>(TotalLines()) - height_); }

void Viewport::SetYOffset(int n) { offset_ = std::clamp(n, 0, MaxYOffset()); }

std::string Viewport::View() const {
  const std::vector<std::string>& lines = Lines();
  std::string out;
  // Rows past the last line stay empty, so the view always has height rows.
  for (int r = 0; r < height_; ++r) {
    if (r > 0) out += '\n';
    size_t i = static_cast<size_t>(offset_ + r);
    std::string row;
    if (i < lines.size()) row = rowFunc_ ? rowFunc_(i, lines[i]) : lines[i];
    if (width_ > 0) row = style::PadRight(style::Cut(row, width_), width_);
    out += row;
  }
  return out;
}

}  // namespace tarnwick::tui
