// The numbered row every dialog of the chat draws: the ask chooser, the clear
// confirmation, the rewind and resume dialogs and the manager dialogs.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

/// "❯ " (accent) when selected, else two blanks, then "%d. %s%s" with n, marker and text:
/// bold when selected, else in the warning colour when flagged, else faint.
std::string rowLine(bool selected, int n, std::string_view marker, std::string_view text, bool flagged = false);

}  // namespace tarnwick::cli
