// /clear with its confirmation dialog, and /new: both leave the screen on a fresh start
// banner; /clear also wipes the transcript, /new keeps it above the banner.
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "cli/render/view_helpers.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"

namespace tarnwick::cli {

// Keys that match no branch leave the dialog open and change nothing. Row 0 is Clear and row 1 is
// Cancel.
tui::Cmd chatTUI::handleClearConfirmKey(const tui::KeyMsg& k) {
  const std::string key = k.String();
  if (key == "up" || key == "down" || key == "left" || key == "right" || key == "tab" || key == "shift+tab" ||
      key == "j" || key == "k") {
    // There are only two rows, so each of these movement keys, in either direction, flips between
    // them.
    clearConfirm->confirm = clearConfirm->confirm == 0 ? 1 : 0;
  } else if (key == "y" || key == "Y") {
    // Pressing y clears at once, whichever row is selected.
    return confirmClearContext();
  } else if (key == "n" || key == "N" || key == "esc" || key == "ctrl+c") {
    clearConfirm.reset();
  } else if (key == "enter") {
    // Enter acts on the selection: on row 0 it clears, and on row 1 it only closes the dialog.
    if (clearConfirm->confirm == 0) return confirmClearContext();
    clearConfirm.reset();
  }
  return nullptr;
}

tui::Cmd chatTUI::confirmClearContext() {
  // The dialog is closed before the session call, so it is gone whether the clear succeeds or
  // fails.
  clearConfirm.reset();
  // Without a controller this counts as a failure with a "no session" error, so the view is left
  // untouched.
  base::Status st = ctrl ? ctrl->ClearSession() : base::Fail(base::NewError("no session"));
  if (!st) {
    notice(i18n::Format("%s: %v", i18n::Active().SlashClearFailed, st.error()));
    return nullptr;
  }
  // The view is reset only after the session was cleared; on failure the transcript stays as it
  // was.
  resetFreshContextView(true);
  notice(i18n::Active().SlashClearDone);
  // The clear-screen command also drops the terminal's old output, not just the model's
  // transcript.
  return tui::ClearScreen();
}

// The in-flight turn state is dropped first. Then clear=true removes every transcript slot and
// shell record, while clear=false keeps them and adds a blank separator. Both paths end by
// committing the start banner.
void chatTUI::resetFreshContextView(bool clear) {
  finalizeStreamed();
  pending.clear();
  reasoning.clear();
  todoArgs.clear();
  pendingApproval.reset();
  chooser.reset();
  bubblePending = false;
  turnDiscarded = false;
  if (clear) {
    // Every slot goes: the wrap cache is rebuilt from nothing.
    while (!transcript.empty()) removeSlot(static_cast<int>(transcript.size()) - 1);
    shellOutputs.clear();
    shellExpanded.clear();
    shellTranscriptIdx.clear();
    toolLineCountByID.clear();
  } else {
    commitLine("");
  }
  std::string banner = renderTUIBanner(label, "", transcriptWidth());
  while (banner.ends_with('\n')) banner.pop_back();
  commitLine(std::move(banner));
  transcriptDirty = true;
}

std::string chatTUI::renderClearConfirm() const {
  // With no clear-confirm state of its own, drawing is left to the dialogs object.
  if (!clearConfirm) return dialogs->renderClearConfirm(width);
  const auto& msg = i18n::Active();
  std::string text = std::string(msg.SlashClearPrompt) + "\n";
  text += viewMeta("This deletes the current transcript from local history and keeps only the system prompt.");
  text += "\n\n";
  text += rowLine(clearConfirm->confirm == 0, 1, "", "Clear") + "\n";
  text += rowLine(clearConfirm->confirm == 1, 2, "", "Cancel");
  // The panel is at least 40 cells wide, and 80 when the width is unknown: width 30 gives 40, and
  // width 0 gives 80.
  return renderDialogPanel(text, std::max(width > 0 ? width : 80, 40));
}

void chatTUI::runNewCommand() {
  const auto& msg = i18n::Active();
  base::Status st = ctrl ? ctrl->NewSession() : base::Fail(base::NewError("no session"));
  if (!st) {
    notice(i18n::Format("%s: %v", msg.SlashNewFailed, st.error()));
    return;
  }
  // Passing false keeps the old transcript above a blank line and the new banner.
  resetFreshContextView(false);
  notice(msg.SlashNewDone);
}

}  // namespace tarnwick::cli
