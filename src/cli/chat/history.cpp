// The input history (lines submitted while idle) and the browsing of the feedback queue,
// both on the up and down keys.
#include <algorithm>

#include "base/text.h"
#include "cli/chat/model.h"

namespace tarnwick::cli {

namespace {

// One step of browsing list with up (-1) or down (+1). Not browsing (cursor -1): down is
// not used, and up starts from the newest entry after saving the input as the draft.
// Past the newest entry the draft comes back and browsing ends.
bool browseLines(const std::vector<std::string>& list, int& cursor, std::string& draft, int dir,
            bool firstLine, const std::string& current, std::string& show) {
  if (list.empty()) return false;
  int target;
  if (cursor < 0) {
    if (dir > 0 || !firstLine) return false;
    draft = current;
    target = static_cast<int>(list.size()) - 1;
  } else {
    target = std::max(cursor + dir, 0);
  }
  if (target < static_cast<int>(list.size())) {
    cursor = target;
    show = list[static_cast<size_t>(target)];
  } else {
    cursor = -1;
    show = draft;
  }
  return true;
}

}  // namespace

void chatTUI::rememberSubmittedInput(std::string_view line) {
  const std::string_view t = base::TrimSpace(line);
  if (t.empty()) return;
  if (submittedInputs.empty() || submittedInputs.back() != t) submittedInputs.emplace_back(t);
  resetSubmittedInputRecall();
}

bool chatTUI::recallSubmittedInput(int dir) {
  std::string show;
  if (!browseLines(submittedInputs, submittedInputCursor, submittedInputDraft, dir, input.Line() == 0,
              input.Value(), show)) {
    return false;
  }
  setInput(show);
  return true;
}

bool chatTUI::navigateQueue(int dir) {
  std::string show;
  if (!browseLines(pendingInterject, queueEditCursor, queueEditDraft, dir, true, input.Value(), show)) {
    return false;
  }
  setInput(show);
  return true;
}

void chatTUI::resetSubmittedInputRecall() {
  submittedInputCursor = -1;
  submittedInputDraft.clear();
}

void chatTUI::resetQueueNavigation() {
  queueEditCursor = -1;
  queueEditDraft.clear();
}

void chatTUI::clearInput() {
  input.Reset();
  pastedBlocks.clear();
}

void chatTUI::setInput(std::string_view text) {
  // SetValue leaves the cursor at the end of the text.
  input.SetValue(text);
}

}  // namespace tarnwick::cli
