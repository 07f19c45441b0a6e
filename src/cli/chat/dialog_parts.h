// Small drawing pieces of the chat dialogs and listings: the numbered dialog row, padding
// by code points and the bordered dialog panel.
#pragma once

#include <string>
#include <string_view>

#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/format.h"
#include "style/style.h"

namespace tarnwick::cli::dialogparts {

/// One numbered dialog row: "❯ " in the accent colour when selected, else two spaces,
/// then "n. marker text", bold when selected, faint (or in the warning colour when
/// flagged) otherwise.
inline std::string row(bool selected, int n, std::string_view marker, std::string_view text,
                       bool flagged = false) {
  const std::string body = i18n::Format("%d. %s%s", n, marker, text);
  if (selected) return accent("❯ ") + bold(body);
  return "  " + (flagged ? yellow(body) : dim(body));
}

/// text followed by blanks up to n code points, as Go's %-Ns pads.
inline std::string padRunes(std::string_view text, size_t n) {
  size_t runes = 0;
  for (unsigned char c : text) runes += (c & 0xC0) != 0x80;
  return std::string(text) + std::string(n > runes ? n - runes : 0, ' ');
}

/// The dialog panel: a single-line border in the accent colour, w cells wide (at least 10).
inline std::string panel(std::string_view text, int w) {
  style::Style s = style::Style().BorderStyle(style::NormalBorder());
  s = withThemeBorderFG(s, cliTheme.accent.hex, cliTheme.accent.xterm);
  return s.Width(std::max(w, 10)).Render(text);
}

}  // namespace tarnwick::cli::dialogparts
