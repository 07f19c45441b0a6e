// Key presses of the chat screen: the order in which screen-wide keys, dialogs, the
// history and queue, and the main input take a key; what Enter does with a line; and the
// keys of the approval banner.
#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "cli/chat/model.h"
#include "control/compose.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

namespace {

// Two Esc presses on a blank idle input within this window open the rewind dialog.
constexpr auto kDoubleEscWindow = std::chrono::milliseconds(600);
// Two copy-key presses on a blank idle input within this window quit.
constexpr auto kDoubleCtrlCWindow = std::chrono::milliseconds(1500);

bool isCopyKey(const std::string& k) { return k == "ctrl+c" || k == "meta+c" || k == "super+c"; }
bool isPasteKey(const std::string& k) {
  return k == "ctrl+v" || k == "meta+v" || k == "super+v" || k == "ctrl+shift+v";
}
// The YOLO switch.
bool isModeKey(const std::string& k) { return k == "ctrl+y" || k == "meta+y" || k == "super+y"; }

// True when t is set and less than window before now.
bool pressedWithin(const std::optional<tui::TimePoint>& t, tui::TimePoint now, tui::Duration window) {
  // An unset time never matches, so the first press only arms the double press.
  return t && now - *t < window;
}

}  // namespace

// An engaged result means the key was taken; nullopt means no case here took it.
std::optional<tui::Cmd> chatTUI::handleKey(const tui::KeyMsg& k) {
  const std::string key = k.String();
  const selection before = sel;  // a copy key copies what the press ends
  sel = selection{};             // every key press ends a selection

  // Screen-wide keys, whatever is open.
  if (key == "pgup") {
    if (!viewport.AtTop()) viewport.PageUp();
    return tui::Cmd{};
  }
  if (key == "pgdown") {
    viewport.PageDown();
    return tui::Cmd{};
  }
  if (key == "ctrl+home") {
    viewport.GotoTop();
    return tui::Cmd{};
  }
  if (key == "ctrl+end") {
    viewport.GotoBottom();
    return tui::Cmd{};
  }
  // Suspend works even with a dialog open, since the screen-wide keys are checked before any
  // dialog.
  if (key == "ctrl+z") return tui::Suspend();

  // Dialogs, in their fixed order: the first open one takes the key.
  if (chooser && chooser->typing) return handleChooserTypingKey(k);
  if (chooser) return handleChooserKey(k);
  if (rewind) return handleRewindKey(key);
  if (mcpImport) return handleMCPImportKey(k);
  if (resumePick) {
    // The picker's handler returns nothing, so its keys always count as taken.
    handleResumePickerKey(key);
    return tui::Cmd{};
  }
  if (mcp) return handleMCPManagerKey(k);
  if (clearConfirm) return handleClearConfirmKey(k);
  if (skillPick) return handleSkillPickerKey(k);
  if (pendingApproval) return handleApprovalKey(k);

  // The completion popup.
  if (completion.active) {
    // A key the popup declines falls through to the checks below.
    if (auto taken = handleCompletionKey(key)) return taken;
  }

  // History while idle, the queue while a turn runs.
  if (key == "up" || key == "down") {
    const int dir = key == "up" ? -1 : 1;
    // Queue while running (state 1), history otherwise. When browsing declines (empty list, down
    // with no cursor, up off the input's first line) no later case matches up or down, so the key
    // ends as nullopt.
    if (state == 1 ? navigateQueue(dir) : recallSubmittedInput(dir)) return tui::Cmd{};
  } else if (key != "enter") {
    // Enter does not reset, so queueInput can still replace the entry being browsed.
    resetSubmittedInputRecall();
    resetQueueNavigation();
  }

  const bool running = state == 1;
  const bool blank = base::TrimSpace(input.Value()).empty();
  // Running: take back an unconfirmed prompt, else cancel and go idle if the controller stopped.
  // Idle with text: clear it. Blank: presses at 0 ms and 400 ms open rewind; at 0 and 700 the
  // second only re-arms.
  if (key == "esc") {
    if (running) {
      if (bubblePending) {
        unsendPending();
      } else if (ctrl) {
        ctrl->Cancel();
        if (!ctrl->Running()) state = 0;
      }
    } else if (!blank) {
      clearInput();
    } else if (pressedWithin(lastEsc, clock->Now(), kDoubleEscWindow)) {
      lastEsc.reset();
      openRewind();
    } else {
      lastEsc = clock->Now();
    }
    return tui::Cmd{};
  }
  if (key == "enter") {
    if (!running) return submitInput();
    // While a turn runs, Enter queues the line as feedback instead of sending it.
    queueInput();
    return tui::Cmd{};
  }
  if (key == "ctrl+b") {
    toggleShellOutput();
    return tui::Cmd{};
  }
  // Uses the selection saved before the press cleared it; with a non-empty one the key only
  // copies.
  if (isCopyKey(key) && before.active && !before.empty()) return copySelection(before);
  if (isCopyKey(key)) {
    // Unlike Esc, a cancel here leaves state unchanged.
    if (running) {
      if (bubblePending) {
        unsendPending();
      } else if (ctrl) {
        ctrl->Cancel();
      }
    } else if (!blank) {
      clearInput();
      lastCtrlCAt.reset();
    } else if (pressedWithin(lastCtrlCAt, clock->Now(), kDoubleCtrlCWindow)) {
      return tui::Quit();
    } else {
      lastCtrlCAt = clock->Now();
      notice(i18n::Active().CtrlCQuitHint);
      return tui::Cmd{};
    }
    return tui::Cmd{};
  }
  // Quits at once, even during a turn.
  if (key == "ctrl+d") return tui::Quit();
  if (key == "shift+tab") {
    cycleMode();
    return tui::Cmd{};
  }
  if (key == "ctrl+o") {
    toggleVerboseReasoning(!running);
    return tui::Cmd{};
  }
  if (isModeKey(key)) {
    toggleYoloMode();
    return tui::Cmd{};
  }
  // A paste while running is dropped but still counts as taken.
  if (isPasteKey(key)) return running ? tui::Cmd{} : pasteClipboard();
  return std::nullopt;
}

std::optional<tui::Cmd> chatTUI::submitInput() {
  // A rebuild, a manual compaction or a summary works on the conversation: the line waits.
  if (modelSwitchPending || compactPending || summaryPending) return tui::Cmd{};
  const std::string typed = input.Value();
  const std::string line(base::TrimSpace(typed));
  if (line.empty()) {
    viewport.GotoBottom();
    return tui::Cmd{};
  }
  // Quit words are matched after trimming, before the line enters the history.
  if (line == "exit" || line == "quit" || line == ":q") return tui::Quit();
  rememberSubmittedInput(line);
  const auto& msg = i18n::Active();

  // A quick-add line is consumed and the input cleared even without a controller.
  if (auto note = control::MemoryQuickAddNote(line)) {
    clearInput();
    if (base::TrimSpace(*note).empty()) {
      notice(msg.QuickRememberEmpty);
    } else if (ctrl) {
      auto path = ctrl->QuickAdd("project", *note);
      if (path) {
        notice(i18n::Format(msg.QuickRememberDoneFmt, *path));
      } else {
        notice("memory: " + path.error().message());
      }
    }
    return tui::Cmd{};
  }

  // Sets up the same running state as a turn: the timer, the token count and a bubble starting at
  // the current end of the transcript. The bubble keeps the "!" and the shell gets the untrimmed
  // rest.
  if (line.front() == '!') {
    clearInput();
    const std::string command(base::TrimSpace(std::string_view(line).substr(1)));
    if (command.empty()) {
      notice(msg.ShellExecEmpty);
      return tui::Cmd{};
    }
    state = 1;
    runStart = clock->Now();
    elapsed = 0;
    turnTokens = 0;
    bubbleStartIdx = static_cast<int>(transcript.size());
    commitLine("");
    commitLine(renderUserBubble(line, width, planMode));
    turnDiscarded = bubblePending = false;
    pendingRestore.clear();
    if (ctrl) ctrl->RunShell(std::string_view(line).substr(1));
    return runningTimers();
  }

  std::string prompt = line;
  // A leading "//" is not a command and goes out as a prompt. Without a controller every other
  // slash line runs as a command.
  if (line.front() == '/' && !line.starts_with("//")) {
    // A line that is only the path of an existing file is a reference to it ("@path").
    auto [ref, isFile] = ctrl ? ctrl->FileRefLine(line) : std::pair<std::string, bool>{};
    if (!isFile) {
      clearInput();
      return runSlashCommand(line);
    }
    prompt = std::move(ref);
  }

  // Folded pastes are expanded into the prompt; the line stays as typed.
  prompt = expandPastedBlocks(prompt);
  // Reset rather than clearInput: the folded blocks stay for the turn, and endTurn removes those
  // listed in pendingPastes.
  input.Reset();
  // With references, the turn waits for the refsResolvedMsg from resolveRefs.
  if (ctrl && ctrl->HasRefs(prompt)) return resolveRefs(prompt, line);
  return startTurnWithRaw(prompt, prompt, line, line);
}

void chatTUI::queueInput() {
  const std::string text(base::TrimSpace(input.Value()));
  if (text.empty()) {
    viewport.GotoBottom();
    return;
  }
  const int n = static_cast<int>(pendingInterject.size());
  // A cursor outside the queue appends. A cursor on a browsed entry replaces it, numbered from 1
  // in the notice: cursor 0 gives "queue [1] updated".
  if (queueEditCursor < 0 || queueEditCursor >= n) {
    pendingInterject.push_back(text);
    notice("feedback queued — will send when the current turn finishes");
  } else {
    pendingInterject[static_cast<size_t>(queueEditCursor)] = text;
    notice(i18n::Format("queue [%d] updated", queueEditCursor + 1));
  }
  resetQueueNavigation();
  clearInput();
}

tui::Cmd chatTUI::resolveRefs(std::string prompt, std::string line) const {
  // The command runs on its own thread: it holds the controller, never the model.
  return [c = ctrl, prompt = std::move(prompt), line = std::move(line)](
             const base::Context&) -> tui::Msg {
    // Resolves with a new default context, not the one the command receives.
    control::ResolvedRefs r = c->ResolveRefs(base::Context(), prompt);
    refsResolvedMsg m;
    m.sent = prompt;
    m.display = prompt;
    m.restore = line;
    m.block = std::move(r.content);
    m.errs = std::move(r.notices);
    return m;
  };
}

tui::Cmd chatTUI::handleApprovalKey(const tui::KeyMsg& k) {
  const std::string key = k.String();
  // Copied because answer resets pendingApproval while req is still read.
  const event::Approval req = *pendingApproval;
  auto answer = [&](bool allow, bool session, bool persist) {
    if (allow && req.Tool == "exit_plan_mode") planMode = false;
    if (ctrl) ctrl->Approve(req.ID, allow, session, persist);
    pendingApproval.reset();
  };
  // Esc denies, Enter allows once, and ctrl+c cancels the turn and denies. Single keys ignore
  // case: y/1 allow once, a/2 for the session, p/3 for the session and persisted, n/4 deny. Any
  // other key leaves the banner open.
  if (key == "esc") {
    answer(false, false, false);
  } else if (key == "enter") {
    answer(true, false, false);
  } else if (key == "ctrl+c") {
    if (ctrl) ctrl->Cancel();
    answer(false, false, false);
  } else if (key.size() == 1) {
    switch (base::ToLower(key)[0]) {
      case 'y':
      case '1':
        answer(true, false, false);
        break;
      case 'a':
      case '2':
        answer(true, true, false);
        break;
      case 'p':
      case '3':
        answer(true, true, true);
        break;
      case 'n':
      case '4':
        answer(false, false, false);
        break;
      default:
        break;
    }
  }
  // handleKey wraps this in an engaged optional, so every key counts as taken while an approval is
  // pending.
  return nullptr;
}

}  // namespace tarnwick::cli
