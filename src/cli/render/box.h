// Boxes and padding by display width.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

/// Display width in cells; escape sequences count nothing.
int visibleWidth(std::string_view s);
/// s followed by blanks up to width cells; never cut.
std::string padRight(std::string_view s, int width);
/// A rounded box (accent-coloured edges) around the lines, padded to the widest line;
/// always ends with "\n".
std::string boxed(const std::vector<std::string>& lines);

}  // namespace tarnwick::cli
