// Placeholder frame: replaced by the chat frame (transcript area, bottom block, status rows).
#include "cli/chat/model.h"

namespace tarnwick::cli {

tui::Frame chatTUI::View() { return tui::Frame{}; }
int chatTUI::bottomRows() { return 0; }

}  // namespace tarnwick::cli
