// Panel styles of the full-width manager dialogs (MCP manager, clear confirmation, skill
// manager): a rule above the content and a rule below the key hints frame the manager.
#pragma once

#include "style/style.h"

namespace tarnwick::cli {

/// panelStyle with only its rule above, at the given width: the manager's content.
style::Style managerContentPanelStyle(int width);
/// panelStyle with only its rule below, at the given width: the manager's key hints.
style::Style managerFooterPanelStyle(int width);

}  // namespace tarnwick::cli
