// Starting a turn, taking its prompt back, and the feedback queue drawn above the input.
#include <chrono>
#include <utility>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "control/controller.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

// Rows longer than 50 code points are cut to the first 47 plus "…", so a shortened row shows 48
// code points and never more than a whole one would.
constexpr size_t kQueueRowMax = 50;   // code points shown whole
constexpr size_t kQueueRowKeep = 47;  // code points kept before the ellipsis

// The first n code points of s.
std::string_view queueRowPrefix(std::string_view s, size_t n) {
  // i stops on the lead byte of code point n+1, so the cut never splits a multi-byte character;
  // for n=2 on "aéb" the bytes a, C3, A9, b give i=3 and the prefix "aé".
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the code point already counted.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // A string with n or fewer code points runs to its end and is returned whole.
    if (seen++ == n) break;
  }
  return s.substr(0, i);
}

size_t queueRowLength(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte, which is the code point count for
  // valid UTF-8.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Batches the spinner tick with a one-second tick that yields elapsedTickMsg, the two timers a
// running turn needs.
tui::Cmd chatTUI::runningTimers() const {
  return tui::Batch({spinner.Tick(), tui::Tick(std::chrono::seconds(1), [](tui::TimePoint) -> tui::Msg {
                       return elapsedTickMsg{};
                     })});
}

tui::Cmd chatTUI::startTurnWithRaw(std::string_view prompt, std::string_view display,
                                   std::string_view restore, std::string_view raw) {
  // Reasoning and pending output of the previous turn are committed first, so they land above the
  // new bubble and not inside it.
  commitReasoning();
  commitPending();
  pendingRestore = std::string(restore);
  // The pastes this prompt used go when its turn ends.
  pendingPastes = pasteLabelsIn(restore);
  // The index recorded before the blank line and the bubble are committed is where unsendPending
  // cuts the transcript back to.
  bubbleStartIdx = static_cast<int>(transcript.size());
  commitLine("");
  commitLine(renderUserBubble(display, width, planMode));
  bubblePending = true;
  turnDiscarded = false;
  // State 1 is the value renderQueueIndicator takes as a turn in progress.
  state = 1;
  runStart = clock->Now();
  elapsed = 0;
  turnTokens = 0;
  // The exchange leaves turnImages empty, so the next turn starts without this turn's images.
  std::vector<provider::ContentPart> images = std::exchange(turnImages, {});
  if (ctrl && images.empty()) ctrl->SendWithRaw(prompt, raw);
  if (ctrl && !images.empty()) {
    // With images the prompt travels as a leading text part ahead of them; without images the
    // plain send is used.
    images.insert(images.begin(), provider::ContentPart{"text", std::string(prompt), std::nullopt});
    ctrl->SendPartsWithRaw(std::move(images), raw, display);
  }
  return runningTimers();
}

void chatTUI::unsendPending() {
  setInput(pendingRestore);
  // The max with 0 keeps an unset, negative start index from removing the whole transcript; every
  // slot from the bubble's blank line onward goes.
  while (static_cast<int>(transcript.size()) > std::max(bubbleStartIdx, 0)) {
    removeSlot(static_cast<int>(transcript.size()) - 1);
  }
  transcriptDirty = true;
  bubblePending = false;
  pendingRestore.clear();
  pendingPastes.clear();
  // Marks the turn as discarded before the cancel, and the input holds the prompt again so it can
  // be edited and resent.
  turnDiscarded = true;
  if (ctrl) ctrl->Cancel();
}

std::string chatTUI::renderQueueIndicator() const {
  // Nothing is drawn unless a turn is running and at least one message is queued.
  if (state != 1 || pendingInterject.empty()) return {};
  std::string out;
  for (size_t i = 0; i < pendingInterject.size(); ++i) {
    const bool editing = static_cast<int>(i) == queueEditCursor;
    std::string_view text = pendingInterject[i];
    std::string shown = queueRowLength(text) > kQueueRowMax
                            ? std::string(queueRowPrefix(text, kQueueRowKeep)) + "…"
                            : std::string(text);
    // Rows are numbered from 1, and the row under queueEditCursor gets the "▸" marker.
    std::string row = "  " + std::string(editing ? "▸" : " ") + " [" + std::to_string(i + 1) + "] " + shown;
    if (i > 0) out += '\n';
    // The row being edited is drawn in a lighter grey (250) than the others (240).
    out += sgr(editing ? "\x1b[38;5;250m" : "\x1b[38;5;240m", row);
  }
  return out;
}

}  // namespace tarnwick::cli
