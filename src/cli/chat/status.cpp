// Placeholder status rows: replaced by the status rows and tags.
#include "cli/chat/model.h"

namespace tarnwick::cli {

int chatTUI::computeStatusLineCount(int) { return 2; }

}  // namespace tarnwick::cli
