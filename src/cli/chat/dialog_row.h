// The numbered row every dialog of the chat draws: the ask chooser, the clear
// confirmation, the rewind and resume dialogs and the manager dialogs; and the column
// padding of the listings beside them.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace tarnwick::cli {

/// text followed by blanks up to n code points, as Go's %-Ns pads a column.
inline std::string padRunes(std::string_view text, size_t n) {
  const size_t runes = base::RuneCount(text);
  return std::string(text) + std::string(n > runes ? n - runes : 0, ' ');
}

/// "❯ " (accent) when selected, else two blanks, then "%d. %s%s" with n, marker and text:
/// bold when selected, else in the warning colour when flagged, else faint.
std::string rowLine(bool selected, int n, std::string_view marker, std::string_view text, bool flagged = false);

}  // namespace tarnwick::cli
