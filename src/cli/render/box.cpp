/*
 * Draws a rounded frame around lines, measuring each line in display cells so coloured or wide
 * text still lines up; the width helpers forward to the style library.
 */
#include "cli/render/box.h"

#include <algorithm>

#include "cli/render/render_internal.h"
#include "cli/render/style.h"
#include "style/width.h"

namespace tarnwick::cli {

int visibleWidth(std::string_view s) { return style::Width(s); }

std::string padRight(std::string_view s, int width) { return style::PadRight(s, width); }

// c is the widest visible line, and each rule has c+2 dashes for one space on each side. An empty
// list gives just the top and bottom edges, "╭──╮" and "╰──╯".
std::string boxed(const std::vector<std::string>& lines) {
  int c = 0;
  for (const auto& line : lines) c = std::max(c, visibleWidth(line));
  const std::string rule = repeat("─", c + 2);
  std::string out = accent("╭" + rule + "╮") + "\n";
  const std::string bar = accent("│");
  for (const auto& line : lines) {
    out += bar + " " + padRight(line, c) + " " + bar + "\n";
  }
  out += accent("╰" + rule + "╯") + "\n";
  return out;
}

}  // namespace tarnwick::cli
