// The mouse over the transcript (selection by dragging, scrolling at the edges and with
// the wheel, clicks on a shell output's fold line) and the clipboard commands.
#include <algorithm>
#include <chrono>

#include "cli/chat/model.h"
#include "control/image.h"
#include "platform/clipboard.h"
#include "tui/clock.h"

namespace tarnwick::cli {

namespace {

// While a drag rests on an edge row, the view scrolls one row every 80 ms. Each wheel notch moves
// three rows.
constexpr auto kAutoScrollEvery = std::chrono::milliseconds(80);
constexpr int kWheelRows = 3;

// Each tick yields one autoScrollMsg; handleAutoScroll decides whether another tick follows.
tui::Cmd autoScrollTick() {
  return tui::Tick(kAutoScrollEvery, [](tui::TimePoint) -> tui::Msg { return autoScrollMsg{}; });
}

}  // namespace

selPos chatTUI::transcriptCaret(int x, int y) const {
  const int h = viewport.Height();
  return selPos{viewport.YOffset() + std::clamp(y, 0, std::max(h - 1, 0)), std::clamp(x, 0, viewport.Width())};
}

// Returns -1 on the top row or above, 1 on the bottom row or below, and 0 otherwise.
int chatTUI::edgeScrollDir(int y) const {
  if (y <= 0) return -1;
  if (y >= viewport.Height() - 1) return 1;
  return 0;
}

tui::Cmd chatTUI::handleMouse(const tui::MouseMsg& m) {
  using tui::MouseAction, tui::MouseButton;
  switch (m.action) {
    case MouseAction::kPress:
      // A right click copies the selection; copySelection then clears it.
      if (m.button == MouseButton::kRight) {
        if (!sel.active || sel.empty()) return nullptr;
        const selection s = sel;
        return finalize({copySelection(s)});
      }
      // A left press on a wrapped line containing both "more lines" and "Ctrl+B" toggles the shell
      // output instead of starting a selection.
      if (m.button == MouseButton::kLeft && m.y >= 0 && m.y < viewport.Height()) {
        const size_t idx = static_cast<size_t>(viewport.YOffset() + m.y);
        if (idx < wrappedLines.size() && wrappedLines[idx].find("more lines") != std::string::npos &&
            wrappedLines[idx].find("Ctrl+B") != std::string::npos) {
          toggleShellOutput();
          return finalize({});
        }
        const selPos at = transcriptCaret(m.x, m.y);
        // Starts an empty selection anchored at the caret and stops any auto-scroll.
        sel = selection{true, at, at};
        autoScroll = 0;
      }
      return nullptr;
    case MouseAction::kMotion: {
      if (!sel.active) return nullptr;
      sel.head = transcriptCaret(m.x, m.y);
      dragX = m.x;
      const int was = autoScroll;
      autoScroll = edgeScrollDir(m.y);
      // A tick is started only when autoScroll changes from 0, so one tick chain runs per stay at
      // an edge.
      return was == 0 && autoScroll != 0 ? autoScrollTick() : nullptr;
    }
    case MouseAction::kRelease:
      autoScroll = 0;
      // A click without a drag leaves no selection (X10 reports releases without a button).
      if ((m.button == MouseButton::kLeft || m.button == MouseButton::kNone) && sel.active && sel.empty()) {
        sel = selection{};
      }
      return nullptr;
    case MouseAction::kWheel:
      // The wheel scrolls without touching the selection.
      if (m.button == MouseButton::kWheelUp) viewport.ScrollUp(kWheelRows);
      if (m.button == MouseButton::kWheelDown) viewport.ScrollDown(kWheelRows);
      return nullptr;
  }
  return nullptr;
}

// Scrolls one row toward the edge and moves the head to that edge row at the last drag column. The
// chain ends at top or bottom, or when motion away from the edge has set autoScroll to 0.
tui::Cmd chatTUI::handleAutoScroll() {
  if (!sel.active || autoScroll == 0) return nullptr;
  const bool up = autoScroll < 0;
  if (up) {
    viewport.ScrollUp(1);
  } else {
    viewport.ScrollDown(1);
  }
  sel.head = transcriptCaret(dragX, up ? 0 : viewport.Height() - 1);
  if (up ? viewport.AtTop() : viewport.AtBottom()) {
    autoScroll = 0;
    return nullptr;
  }
  return autoScrollTick();
}

// selectedText reads sel, so s is put into sel first. The selection is cleared in every case, and
// empty text copies nothing.
tui::Cmd chatTUI::copySelection(const selection& s) {
  sel = s;
  std::string text = selectedText();
  sel = selection{};
  if (text.empty()) return nullptr;
  return copyToClipboard(std::move(text));
}

// Text within kMaxClipboardText that WriteClipboardText fails to write falls back to the
// terminal's clipboard sequence. Success returns an empty message.
tui::Cmd chatTUI::copyToClipboard(std::string text) {
  return [text = std::move(text)](const base::Context& ctx) -> tui::Msg {
    if (text.size() > platform::kMaxClipboardText) {
      return clipboardCopyMsg{platform::WriteClipboardText(text).error()};
    }
    if (platform::WriteClipboardText(text)) return {};
    // No working clipboard program: the terminal's own clipboard sequence.
    return tui::SetClipboard(text)(ctx);
  };
}

// An image is tried first, then text. An empty text read reports the image error; a failed text
// read wraps both errors.
tui::Cmd chatTUI::pasteClipboard() const {
  return [](const base::Context&) -> tui::Msg {
    auto image = control::SaveClipboardImage();
    if (image) return clipboardPasteMsg{*image, {}, {}};
    auto text = platform::ReadClipboardText();
    if (!text) {
      return clipboardPasteMsg{{}, {}, base::Wrap(image.error().message() + "; text paste failed", text.error())};
    }
    if (text->empty()) return clipboardPasteMsg{{}, {}, image.error()};
    return clipboardPasteMsg{{}, std::move(*text), {}};
  };
}

tui::Cmd chatTUI::pasteImageCommand() const {
  return [](const base::Context&) -> tui::Msg {
    auto image = control::SaveClipboardImage();
    if (!image) return clipboardImageMsg{{}, image.error()};
    return clipboardImageMsg{*image, {}};
  };
}

}  // namespace tarnwick::cli
