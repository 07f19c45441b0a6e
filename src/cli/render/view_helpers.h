// Headings, hints, "more" lines, one-line cuts and previews shared by the dialogs and
// listings of the terminal front end. Pure functions of their arguments and the palette.
#pragma once
#include <fmt/printf.h>

#include <string>
#include <string_view>
#include <utility>

#include "cli/render/style.h"

namespace tarnwick::cli {

/// The accent-coloured title of a listing; format is printf-style.
template <class... Args>
std::string viewHeader(std::string_view format, const Args&... args) {
  return accent(fmt::sprintf(std::string(format), args...));
}
std::string viewSubhead(std::string_view text);
std::string viewMeta(std::string_view text);
std::string viewStatus(std::string_view text);
std::string viewHint(std::string_view text);
/// "  +N more noun" in the faint colour; "" for a count of 0 or less.
std::string viewMore(int count, std::string_view noun);
std::string viewCompactPath(std::string_view text, int width);
std::string viewCompactText(std::string_view text, int width);
/// The first budget lines of body and how many were left out.
std::pair<std::string, int> viewBodyPreview(std::string_view body, int budget);
std::string viewProtectLines(std::string_view text, int width);
int viewPadWidth(std::string_view label, int minimum);

/// Every run of white space becomes one blank; blanks at both ends go.
std::string oneLineText(std::string_view s);
/// Cut at the end with "…" to width cells.
std::string compactEnd(std::string_view s, int width);
/// Cut in the middle with "…" to width cells, keeping both ends.
std::string compactMiddle(std::string_view s, int width);
/// The longest leading run of code points no wider than width cells.
std::string takeLeftWidth(std::string_view s, int width);
/// The longest trailing run of code points whose own widths sum to at most width.
std::string takeRightWidth(std::string_view s, int width);

}  // namespace tarnwick::cli
