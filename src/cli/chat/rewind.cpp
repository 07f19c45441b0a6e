// The rewind dialog: pick a turn from the checkpoints, then restore code and/or the
// conversation to before it, fork a branch from it, or fold the messages after or before
// it into a summary.
//
// The controller reports every outcome of these actions itself (as notices or warnings);
// the dialog adds nothing. A summary asks the model, so it runs as a background command
// and the screen stays live; Enter submits nothing until it is done.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/list_window.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "cli/render/view_helpers.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

// One row of the action stage: its shortcut key, a pointer to its label in the message table (read
// from the active language when drawn), the kind applyRewind branches on, and for "scope" the
// value passed to Rewind.
struct rewindAction {
  char key;
  std::string_view i18n::Messages::*label;
  std::string_view kind;  // "scope", "fork", "summ-from", "summ-upto"
  int scope;
};

constexpr int kActionCount = 6;

const rewindAction& actionAt(int row) {
  using M = i18n::Messages;
  // The table pairs scope 2 with the code-and-conversation label, 1 with conversation only and 0
  // with code only; the row order is also the order drawn and the order up/down walks.
  static const rewindAction rows[kActionCount] = {
      {'b', &M::RewindCodeConversation, "scope", 2}, {'c', &M::RewindConversationOnly, "scope", 1},
      {'d', &M::RewindCodeOnly, "scope", 0},         {'f', &M::RewindFork, "fork", 0},
      {'s', &M::RewindSummarizeFrom, "summ-from", 0}, {'u', &M::RewindSummarizeUpto, "summ-upto", 0},
  };
  // Any out-of-range row maps to the first or last action instead of reading past the table.
  return rows[std::clamp(row, 0, kActionCount - 1)];
}

std::string rewindActionLabel(int row) { return std::string(i18n::Active().*actionAt(row).label); }

}  // namespace

bool chatTUI::rewindOpen() const { return rewind.has_value() || dialogs->rewindOpen(); }

void chatTUI::openRewind() {
  std::vector<checkpoint::Meta> metas;
  if (ctrl) metas = ctrl->Checkpoints();
  if (metas.empty()) {
    notice(i18n::Active().RewindNone);
    return;
  }
  const int last = static_cast<int>(metas.size()) - 1;
  // The list opens on the last checkpoint, in stage 0 with the first action row preselected.
  rewind = rewindPicker{std::move(metas), last, 0, 0};
}

// Called only while the local picker is open. Stage 0 moves through checkpoints and Enter goes to
// the action stage; there Esc goes back, Enter applies the highlighted action, and a shortcut
// letter selects and applies its row at once. The letters b, c, d, f, s and u do not clash with j
// and k.
tui::Cmd chatTUI::handleRewindKey(const std::string& key) {
  rewindPicker& r = *rewind;
  const bool up = key == "k" || key == "up", down = key == "j" || key == "down";
  if (r.stage == 0) {
    if (up) r.sel = std::max(r.sel - 1, 0);
    if (down) r.sel = std::min(r.sel + 1, static_cast<int>(r.metas.size()) - 1);
    if (key == "enter") r.stage = 1;
    if (key == "esc") rewind.reset();
    return nullptr;
  }
  if (up) r.scope = std::max(r.scope - 1, 0);
  if (down) r.scope = std::min(r.scope + 1, kActionCount - 1);
  if (key == "esc") r.stage = 0;
  if (key == "enter") return applyRewind();
  for (int row = 0; row < kActionCount; ++row) {
    if (key.size() == 1 && key[0] == actionAt(row).key) {
      r.scope = row;
      return applyRewind();
    }
  }
  return nullptr;
}

tui::Cmd chatTUI::applyRewind() {
  if (!rewind) return nullptr;
  // The picker is moved out and closed before anything is tried, so it is gone whatever the
  // outcome, including the early return below.
  const rewindPicker r = std::move(*rewind);
  rewind.reset();
  if (!ctrl || r.sel < 0 || r.sel >= static_cast<int>(r.metas.size())) return nullptr;
  const checkpoint::Meta& meta = r.metas[static_cast<size_t>(r.sel)];
  const rewindAction& action = actionAt(r.scope);
  const int64_t turn = meta.Turn;
  if (action.kind == "scope") {
    // After a rewind that restored the conversation, the turn's prompt goes back into the input,
    // unless it is blank; a code-only rewind leaves the input alone.
    if (ctrl->Rewind(turn, action.scope) && action.scope != 0) {
      const std::string_view prompt = base::TrimSpace(meta.Prompt);
      if (!prompt.empty()) setInput(meta.Prompt);
    }
    return nullptr;
  }
  if (action.kind == "fork") {
    // Turns are counted from 0 inside; the notice shows turn+1.
    if (ctrl->Fork(turn)) replayActiveBranch(i18n::Format("branched from turn %d", turn + 1));
    return nullptr;
  }
  // A summary asks the model: it runs off the update loop and answers with a message.
  summaryPending = true;
  const bool from = action.kind == "summ-from";
  // The command copies the controller pointer and the turn. It ignores the context it is handed
  // and uses a background one. The summary's result is dropped because the controller reports it.
  return [c = ctrl, turn, from](const base::Context&) -> tui::Msg {
    const base::Context bg = base::Context::Background();
    (void)(from ? c->SummarizeFrom(bg, turn) : c->SummarizeUpTo(bg, turn));
    return summaryDoneMsg{};
  };
}

void chatTUI::handleSummaryDone() { summaryPending = false; }

// Line breaks become blanks before trimming; a prompt with nothing left shows the RewindEmpty
// text, anything else is shortened at its end to limit.
std::string chatTUI::oneLine(std::string_view text, int limit) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const std::string_view trimmed = base::TrimSpace(flat);
  if (trimmed.empty()) return std::string(i18n::Active().RewindEmpty);
  return compactEnd(trimmed, limit);
}

std::string chatTUI::turnLabel(const checkpoint::Meta& meta, int w) {
  // The prompt gets the width minus 30 with a floor of 20: 80 columns give 50, and 40 columns give
  // 20.
  std::string out = oneLine(meta.Prompt, std::max(w - 30, 20));
  const size_t n = meta.Paths.size();
  if (n > 0) out += dim(i18n::Format("  (%d file%s)", static_cast<int>(n), n == 1 ? "" : "s"));
  return out;
}

std::string chatTUI::renderRewind(int maxRows) const {
  if (!rewind) return dialogs->renderRewind();
  const auto& msg = i18n::Active();
  const int w = std::max(width, 10);
  const rewindPicker& r = *rewind;
  std::string head, hint;
  std::vector<std::string> rows;
  int cursor = 0;
  // Each stage keeps its own scroll offset, and fitList writes the new one through this pointer;
  // the pointer is non-const although r is const, so both offsets are mutable members.
  int* top = &r.listTop;
  if (r.stage == 0) {
    head = accent(msg.RewindPickTitle);
    for (size_t i = 0; i < r.metas.size(); ++i) {
      // Row numbers are turns counted from 1.
      rows.push_back(rowLine(static_cast<int>(i) == r.sel, static_cast<int>(r.metas[i].Turn + 1), "",
                             turnLabel(r.metas[i], w)));
    }
    hint = dim(msg.RewindPickHint);
    cursor = r.sel;
  } else {
    const checkpoint::Meta& meta = r.metas[static_cast<size_t>(r.sel)];
    head = accent(i18n::Format(msg.RewindRestoreTitleFmt, meta.Turn + 1)) + dim(oneLine(meta.Prompt, 48));
    for (int row = 0; row < kActionCount; ++row) rows.push_back(rowLine(row == r.scope, row + 1, "", rewindActionLabel(row)));
    hint = dim(msg.RewindApplyHint);
    cursor = r.scope;
    top = &r.actionTop;
  }
  // fitList picks the window of rows that keeps the cursor in view within maxRows and asks the
  // callback to draw that window.
  return fitList(static_cast<int>(rows.size()), cursor, *top, maxRows, [&](int first, int count) {
           return renderDialogPanel(listBody(head, rows, first, count, hint), w);
         }).text;
}

}  // namespace tarnwick::cli
