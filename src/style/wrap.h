// Wrapping of styled text by display width. Both wraps keep line feeds, expand tabs to
// stops of 4 columns, and carry the active SGR attributes over every line break: the
// line ends with a reset and the next line restarts what was active, so every line can
// be drawn on its own.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::style {

/// Breaks s into lines of at most width cells at white space (not at U+00A0), dropping
/// the white space at each break; a word longer than the width is broken between
/// clusters. Returns s unchanged when width is 0 or less.
std::string WordWrap(std::string_view s, int width);

/// Breaks s at exactly width cells, keeping every blank, so a continued line may begin
/// with one; with dropLeadingBlanks the blanks at the start of a continued line are
/// dropped instead. Returns s unchanged when width is 0 or less.
std::string HardWrap(std::string_view s, int width, bool dropLeadingBlanks = false);

/// Tabs replaced by blanks up to the next stop of 4 columns, counted per line.
std::string ExpandTabs(std::string_view s);

}  // namespace tarnwick::style
