// Styles: colours and attributes, width, padding and borders, rendered into plain
// strings with escape sequences; plus range styling and the joining of blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "style/color.h"

namespace tarnwick::style {

/// The characters of a border. Edges are repeated to the width; corners are drawn only
/// where both of their sides are on.
struct Border {
  std::string top, bottom, left, right;
  std::string topLeft, topRight, bottomLeft, bottomRight;
};
/// "─" and "│" with square corners.
Border NormalBorder();
/// "─" and "│" with the corners "╭", "╮", "╰", "╯".
Border RoundedBorder();

/// A value type; every setter returns a changed copy:
///   Style().Bold().Foreground("#d97757").Width(20).PaddingLeft(1)
///
/// Render: the text is word-wrapped to the width minus the horizontal padding (when a
/// width is set), every line is padded with blanks to that width (or to the widest
/// line), the padding and then the border are drawn around it, and the maximum width
/// cuts every rendered line, border included. Colours follow CurrentProfile() at render
/// time; in the none profile they are left out while the attributes stay.
class Style {
 public:
  [[nodiscard]] Style Foreground(Color c) const;
  [[nodiscard]] Style Background(Color c) const;
  [[nodiscard]] Style Bold(bool on = true) const;
  [[nodiscard]] Style Italic(bool on = true) const;
  [[nodiscard]] Style Faint(bool on = true) const;
  [[nodiscard]] Style Reverse(bool on = true) const;
  [[nodiscard]] Style Width(int cells) const;
  [[nodiscard]] Style MaxWidth(int cells) const;
  [[nodiscard]] Style Padding(int top, int right, int bottom, int left) const;
  [[nodiscard]] Style PaddingTop(int n) const;
  [[nodiscard]] Style PaddingRight(int n) const;
  [[nodiscard]] Style PaddingBottom(int n) const;
  [[nodiscard]] Style PaddingLeft(int n) const;
  /// A border with the given sides on.
  [[nodiscard]] Style BorderStyle(Border b, bool top = true, bool right = true, bool bottom = true,
                                  bool left = true) const;
  [[nodiscard]] Style BorderTop(bool on) const;
  [[nodiscard]] Style BorderRight(bool on) const;
  [[nodiscard]] Style BorderBottom(bool on) const;
  [[nodiscard]] Style BorderLeft(bool on) const;
  [[nodiscard]] Style BorderForeground(Color c) const;

  const Color& GetForeground() const { return fg_; }
  const Color& GetBackground() const { return bg_; }
  const Color& GetBorderForeground() const { return borderFg_; }
  bool GetBold() const { return bold_; }
  int GetWidth() const { return width_; }
  int GetMaxWidth() const { return maxWidth_; }
  /// Rows and columns the border adds (each side that is on counts one).
  int BorderHeight() const { return (borderTop_ ? 1 : 0) + (borderBottom_ ? 1 : 0); }
  int BorderWidth() const { return (borderLeft_ ? 1 : 0) + (borderRight_ ? 1 : 0); }

  /// The one SGR sequence that turns on this style's colours and attributes; "" when
  /// there is nothing to turn on.
  std::string Sequence() const;
  /// The text drawn with this style (see the class comment).
  std::string Render(std::string_view text) const;

  bool operator==(const Style&) const = default;

 private:
  template <class T>
  Style with(T Style::*field, T v) const {
    Style s = *this;
    s.*field = std::move(v);
    return s;
  }
  std::string renderBorder(std::vector<std::string> lines, int innerWidth) const;

  Color fg_, bg_, borderFg_;
  bool bold_ = false, italic_ = false, faint_ = false, reverse_ = false;
  int width_ = 0, maxWidth_ = 0;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  Border border_;
  bool borderTop_ = false, borderRight_ = false, borderBottom_ = false, borderLeft_ = false;
};

/// A styled line with the columns from a (inclusive) to b (exclusive) drawn in style
/// instead: inside the range the line's own SGR sequences are dropped; outside, the line
/// keeps its escapes, and the attributes active at column b are restored after the range.
std::string StyleRange(std::string_view line, int a, int b, const Style& style);

/// Blocks side by side, top-aligned; each block's lines padded to that block's widest
/// line, and missing rows of a shorter block filled with blanks.
std::string JoinHorizontal(const std::vector<std::string>& blocks);
/// Blocks one above another, every line padded to the widest line of all.
std::string JoinVertical(const std::vector<std::string>& blocks);

/// s split at "\n" (one empty line for an empty text).
std::vector<std::string> SplitLines(std::string_view s);

}  // namespace tarnwick::style
