// A viewport: a window of rows over lines of content, scrolled by the model.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tui {

/// Content is split into lines once, when set; every view touches only the lines in the
/// window, so long content costs nothing per frame. A value type owned by a model.
class Viewport {
 public:
  Viewport(int width = 0, int height = 0) : width_(width), height_(height) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  /// Width 0 leaves rows as they are; otherwise rows are cut and padded to it.
  void SetWidth(int w) { width_ = w < 0 ? 0 : w; }
  /// Keeps the offset within the new largest offset.
  void SetHeight(int h);

  /// Splits content at "\n" and keeps the lines.
  void SetContent(std::string_view content);
  void SetLines(std::vector<std::string> lines);
  /// Shows lines owned by the caller instead of a copy, so a long content that grows by a
  /// few lines is never copied whole. The caller keeps *lines alive and in place while the
  /// viewport refers to it, and calls this again after changing it (the offset is clamped
  /// then). SetLines and SetContent return to lines of the viewport's own.
  void SetLinesRef(const std::vector<std::string>* lines);
  const std::vector<std::string>& Lines() const { return ref_ ? *ref_ : lines_; }
  size_t TotalLines() const { return Lines().size(); }

  int YOffset() const { return offset_; }
  /// Clamped to 0 .. MaxYOffset().
  void SetYOffset(int n);
  int MaxYOffset() const;
  bool AtTop() const { return offset_ <= 0; }
  bool AtBottom() const { return offset_ >= MaxYOffset(); }
  void GotoTop() { SetYOffset(0); }
  void GotoBottom() { SetYOffset(MaxYOffset()); }
  /// Positive n scrolls down (towards the end), negative up.
  void ScrollBy(int n) { SetYOffset(offset_ + n); }
  void ScrollDown(int n) { ScrollBy(n); }
  void ScrollUp(int n) { ScrollBy(-n); }
  void PageDown() { ScrollBy(height_); }
  void PageUp() { ScrollBy(-height_); }

  /// Turns a line of the window into its row before it is cut and padded (for example to
  /// mark a selection); called only for lines inside the window.
  using RowFunc = std::function<std::string(size_t index, const std::string& line)>;
  void SetRowFunc(RowFunc f) { rowFunc_ = std::move(f); }

  /// The rows of the window joined by "\n", padded with empty rows to the height.
  std::string View() const;

 private:
  int width_, height_;
  int offset_ = 0;
  std::vector<std::string> lines_;
  const std::vector<std::string>* ref_ = nullptr;  // borrowed lines, when set
  RowFunc rowFunc_;
};

}  // namespace tarnwick::tui
