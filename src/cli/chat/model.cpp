#include "cli/chat/model.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "cli/chat/transcript.h"
#include "cli/render/style.h"
#include "control/controller.h"
#include "jobs/jobs.h"
#include "style/sgr.h"
#include "style/style.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

// Moves every slot index the chat keeps that is at or after `from` by delta, as a slot is
// inserted (+1) or removed (-1) before it.
void shiftRecordedSlots(chatTUI& m, int from, int delta) {
  auto shift = [&](int& slot) {
    if (slot >= from) slot += delta;
  };
  shift(m.answerIdx);
  shift(m.answerTailIdx);
  shift(m.toolStreamIdx);
  shift(m.reasoningLineIdx);
  shift(m.reasoningTextIdx);
  for (auto& [id, slot] : m.shellTranscriptIdx) shift(slot);
}

}  // namespace

std::pair<selPos, selPos> selection::ordered() const {
  if (head.line < anchor.line || (head.line == anchor.line && head.col < anchor.col)) {
    return {head, anchor};
  }
  return {anchor, head};
}

controllerValues controllerValues::from(const control::Controller* ctrl) {
  controllerValues v;
  if (ctrl == nullptr) return v;
  v.present = true;
  v.toolApprovalMode = ctrl->ToolApprovalMode();
  auto [prompt, window] = ctrl->ContextSnapshot();
  v.lastPromptTokens = prompt;
  v.contextWindow = window;
  v.compactRatio = ctrl->CompactRatio();
  auto [hits, misses] = ctrl->SessionCache();
  v.cacheHits = hits;
  v.cacheMisses = misses;
  if (auto u = ctrl->LastUsage()) {
    v.haveLastUsage = true;
    v.lastPromptTokensUsage = u->PromptTokens;
    v.lastCacheHitTokens = u->CacheHitTokens;
    v.lastCacheMissTokens = u->CacheMissTokens;
  }
  if (const auto& jobs = ctrl->Jobs()) v.runningJobs = static_cast<int>(jobs->Running().size());
  return v;
}

chatTUI::chatTUI(options opts)
    : nativeScrollback(opts.nativeScrollback),
      statuslineCmd(std::move(opts.statuslineCmd)),
      dialogs(opts.dialogs ? std::move(opts.dialogs) : std::make_shared<chatDialogs>()),
      clock(opts.clock ? std::move(opts.clock) : tui::SystemClock()),
      showReasoning(opts.showReasoning) {}

controllerValues chatTUI::values() const {
  if (valuesOverride) return *valuesOverride;
  return controllerValues::from(ctrl.get());
}

void chatTUI::commitLine(std::string text) {
  pendingCommit.push_back(text);
  transcript.push_back(std::move(text));
}

void chatTUI::commitSpacer() {
  if (transcript.empty() || base::TrimSpace(transcript.back()).empty()) return;
  commitLine(std::string());
}

void chatTUI::notice(std::string_view text) { commitLine(dim(std::string("  · ") + std::string(text))); }

void chatTUI::replaceSlot(int idx, std::string text) {
  if (idx < 0 || static_cast<size_t>(idx) >= transcript.size()) return;
  transcript[static_cast<size_t>(idx)] = std::move(text);
  changedSlots_.push_back(static_cast<size_t>(idx));
  transcriptDirty = true;
}

void chatTUI::insertSlot(int idx, std::string text) {
  const auto at = static_cast<size_t>(std::clamp(idx, 0, static_cast<int>(transcript.size())));
  transcript.insert(transcript.begin() + static_cast<std::ptrdiff_t>(at), std::move(text));
  for (size_t& c : changedSlots_) {
    if (c >= at) ++c;
  }
  // A slot inside the wrapped range starts out owning no lines; the next layout step
  // wraps it like a replaced slot.
  if (at < wrappedSlots_) {
    slotStart_.insert(slotStart_.begin() + static_cast<std::ptrdiff_t>(at), slotStart_[at]);
    slotLineCount_.insert(slotLineCount_.begin() + static_cast<std::ptrdiff_t>(at), 0);
    ++wrappedSlots_;
    changedSlots_.push_back(at);
  }
  // A slot put at the answer's start becomes the answer's first slot, so that index stays.
  const int answerStart = answerIdx;
  shiftRecordedSlots(*this, static_cast<int>(at), 1);
  if (answerStart == static_cast<int>(at)) answerIdx = answerStart;
  transcriptDirty = true;
}

int chatTUI::transcriptWidth() const {
  if (width <= 0) return 0;
  return nativeScrollback ? width : std::max(width - 1, 1);
}

void chatTUI::removeSlot(int idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= transcript.size()) return;
  const auto at = static_cast<size_t>(idx);
  transcript.erase(transcript.begin() + idx);
  // The wrapped lines of a wrapped slot go with it; the slots after it move up.
  if (at < wrappedSlots_) {
    const auto first = wrappedLines.begin() + static_cast<std::ptrdiff_t>(slotStart_[at]);
    const size_t n = slotLineCount_[at];
    wrappedLines.erase(first, first + static_cast<std::ptrdiff_t>(n));
    for (size_t j = at + 1; j < slotStart_.size(); ++j) slotStart_[j] -= n;
    slotStart_.erase(slotStart_.begin() + idx);
    slotLineCount_.erase(slotLineCount_.begin() + idx);
    --wrappedSlots_;
  }
  std::erase(changedSlots_, at);
  for (size_t& c : changedSlots_) {
    if (c > at) --c;
  }
  // Slot indexes recorded after the removed one move up with it.
  shiftRecordedSlots(*this, idx + 1, -1);
  transcriptDirty = true;
  changedSlots_.push_back(std::min(at, transcript.empty() ? 0 : transcript.size() - 1));
  if (transcript.empty()) changedSlots_.clear();
}

namespace {

// text followed by a reset when it leaves an SGR attribute on, so that a slot is drawn as
// itself: wrapping carries attributes across line feeds, and an open colour would
// otherwise run on into the slots after it.
std::string_view closeSlotStyle(std::string_view text, std::string& buf) {
  style::SgrState st;
  for (size_t i = text.find('\x1b'); i != std::string_view::npos; i = text.find('\x1b', i)) {
    const size_t n = std::max<size_t>(style::EscapeLength(text, i), 1);
    const std::string_view esc = text.substr(i, n);
    if (style::IsSgr(esc)) st.Apply(esc);
    i += n;
  }
  if (st.Empty()) return text;
  buf.assign(text);
  buf += style::kReset;
  return buf;
}

// The wrapped lines of one slot, appended to out.
void appendSlotLines(std::string_view slot, int w, std::vector<std::string>& out) {
  std::string closed;
  const std::string wrapped = wrapTranscript(closeSlotStyle(slot, closed), w);
  const std::string_view v = wrapped;
  for (size_t from = 0;;) {
    const size_t nl = v.find('\n', from);
    out.emplace_back(v.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
}

}  // namespace

void chatTUI::rewrapAll(int w) {
  wrappedLines.clear();
  slotLineCount_.clear();
  slotStart_.clear();
  wrappedSlots_ = 0;
  appendSlots(w);
}

void chatTUI::appendSlots(int w) {
  slotLineCount_.resize(transcript.size());
  slotStart_.resize(transcript.size());
  for (size_t i = wrappedSlots_; i < transcript.size(); ++i) {
    slotStart_[i] = wrappedLines.size();
    appendSlotLines(transcript[i], w, wrappedLines);
    slotLineCount_[i] = wrappedLines.size() - slotStart_[i];
  }
  wrappedSlots_ = transcript.size();
}

// Re-wraps slot i in place; when its line count changes, the lines after it move and the
// starts of the slots after it shift (the live slots sit near the end, so that is short).
void chatTUI::rewrapSlot(size_t i, int w) {
  std::vector<std::string> lines;
  appendSlotLines(transcript[i], w, lines);
  const size_t at = slotStart_[i], old = slotLineCount_[i];
  const auto first = wrappedLines.begin() + static_cast<std::ptrdiff_t>(at);
  const size_t common = std::min(old, lines.size());
  std::move(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(common), first);
  if (lines.size() > old) {
    wrappedLines.insert(first + static_cast<std::ptrdiff_t>(old), std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(old)),
                        std::make_move_iterator(lines.end()));
  } else if (lines.size() < old) {
    wrappedLines.erase(first + static_cast<std::ptrdiff_t>(common), first + static_cast<std::ptrdiff_t>(old));
  }
  if (lines.size() != old) {
    for (size_t j = i + 1; j < slotStart_.size(); ++j) slotStart_[j] = slotStart_[j] - old + lines.size();
  }
  slotLineCount_[i] = lines.size();
}

bool chatTUI::linesFillViewport() const {
  const size_t total = slotStart_.empty() ? 0 : slotStart_.back() + slotLineCount_.back();
  return wrapWidth_ >= 2 && wrapWidth_ == viewport.Width() && wrappedSlots_ == slotStart_.size() &&
         total == wrappedLines.size();
}

void chatTUI::layout() {
  // Pinned to the bottom is judged before anything moves: a taller bottom block or new
  // lines must not unpin a view that was following the end.
  viewport.SetLinesRef(&wrappedLines);
  const bool atBottom = viewport.AtBottom();
  // The frame draws the status rows at least 10 columns wide; count them at that width.
  statusLineCount = computeStatusLineCount(std::max(width, 10));
  viewport.SetWidth(std::max(width - 1, 1));
  viewport.SetHeight(std::max(height - bottomRows(), 1));
  const int w = viewport.Width();
  if (transcript.size() != wrappedSlots_ || w != wrapWidth_ || transcriptDirty) {
    // Everything after a width change, a shrunken transcript, or a dirty flag without a
    // replaced slot (the changed slot is unknown); else the replaced and appended slots.
    if (w != wrapWidth_ || transcript.size() < wrappedSlots_ || (transcriptDirty && changedSlots_.empty())) {
      rewrapAll(w);
    } else {
      std::sort(changedSlots_.begin(), changedSlots_.end());
      changedSlots_.erase(std::unique(changedSlots_.begin(), changedSlots_.end()), changedSlots_.end());
      for (size_t i : changedSlots_) {
        if (i < wrappedSlots_) rewrapSlot(i, w);
      }
      appendSlots(w);
    }
    changedSlots_.clear();
    wrapWidth_ = w;
    transcriptDirty = false;
  }
  viewport.SetLinesRef(&wrappedLines);
  if (atBottom) viewport.GotoBottom();
}

}  // namespace tarnwick::cli
