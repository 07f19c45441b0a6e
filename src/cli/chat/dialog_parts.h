// Small drawing pieces of the chat dialogs and listings: padding by code points and the
// bordered dialog panel (the numbered row is rowLine).
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "style/style.h"

namespace tarnwick::cli::dialogparts {

/// text followed by blanks up to n code points, as Go's %-Ns pads.
inline std::string padRunes(std::string_view text, size_t n) {
  const size_t runes = base::RuneCount(text);
  return std::string(text) + std::string(n > runes ? n - runes : 0, ' ');
}

/// The dialog panel: a single-line border in the accent colour, w cells wide (at least 10).
inline std::string panel(std::string_view text, int w) {
  style::Style s = style::Style().BorderStyle(style::NormalBorder());
  s = withThemeBorderFG(s, cliTheme.accent.hex, cliTheme.accent.xterm);
  return s.Width(std::max(w, 10)).Render(text);
}

}  // namespace tarnwick::cli::dialogparts
