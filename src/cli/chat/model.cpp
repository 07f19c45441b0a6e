#include "cli/chat/model.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "cli/chat/transcript.h"
#include "cli/render/style.h"
#include "control/controller.h"
#include "jobs/jobs.h"
#include "style/style.h"

namespace tarnwick::cli {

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

tui::Cmd chatTUI::Init() {
  if (statuslineCmd.empty()) return refreshGitStatus();
  return nullptr;
}

tui::Cmd chatTUI::Update(const tui::Msg& msg) {
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    width = ws->width;
    height = ws->height;
    input.SetWidth(std::max(width - 4, 1));
  } else if (const auto* gs = msg.As<gitStatusMsg>()) {
    gitState = gs->status;
  }
  layout();
  return printPending();
}

tui::Cmd chatTUI::printPending() {
  if (pendingCommit.empty()) return nullptr;
  const std::vector<std::string> slots = std::exchange(pendingCommit, {});
  // On the alternate screen the transcript viewport shows them; nothing goes above.
  if (!nativeScrollback) return nullptr;
  // A slot may hold several lines (a card); chunks count terminal lines.
  std::vector<std::string> lines;
  for (const std::string& slot : slots) {
    for (std::string& l : style::SplitLines(slot)) lines.push_back(std::move(l));
  }
  // Chunks no taller than the room above the bottom block, so each prints whole.
  const size_t chunk = height == 0 ? 100 : static_cast<size_t>(std::max(height - bottomRows(), 1));
  std::vector<tui::Cmd> prints;
  for (size_t i = 0; i < lines.size(); i += chunk) {
    std::string text;
    for (size_t j = i; j < std::min(i + chunk, lines.size()); ++j) {
      if (j > i) text += '\n';
      text += lines[j];
    }
    prints.push_back(tui::Println(std::move(text)));
  }
  return tui::Sequence(std::move(prints));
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
  if (slotChanged_.size() < transcript.size()) slotChanged_.resize(transcript.size(), false);
  slotChanged_[static_cast<size_t>(idx)] = true;
  transcriptDirty = true;
}

void chatTUI::layout() {
  // The frame draws the status rows at least 10 columns wide; count them at that width.
  statusLineCount = computeStatusLineCount(std::max(width, 10));
  viewport.SetWidth(std::max(width - 1, 1));
  viewport.SetHeight(std::max(height - bottomRows(), 1));
  const int w = viewport.Width();
  if (transcript.size() == wrappedSlots_ && w == wrapWidth_ && !transcriptDirty) return;
  const bool atBottom = viewport.AtBottom();
  // Re-wrap only what changed: every slot after a width change (or a bare dirty flag, whose
  // slot is unknown), else the replaced and the appended slots.
  const bool all = w != wrapWidth_ || (transcriptDirty && std::find(slotChanged_.begin(), slotChanged_.end(), true) == slotChanged_.end());
  wrapCache_.resize(transcript.size());
  slotChanged_.resize(transcript.size(), false);
  for (size_t i = 0; i < transcript.size(); ++i) {
    if (!all && i < wrappedSlots_ && !slotChanged_[i]) continue;
    const std::string wrapped = wrapTranscript(transcript[i], w);
    auto& lines = wrapCache_[i];
    lines.clear();
    size_t from = 0;
    for (;;) {
      const size_t nl = wrapped.find('\n', from);
      lines.emplace_back(wrapped.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  std::fill(slotChanged_.begin(), slotChanged_.end(), false);
  wrappedLines.clear();
  for (const auto& lines : wrapCache_) wrappedLines.insert(wrappedLines.end(), lines.begin(), lines.end());
  viewport.SetLines(wrappedLines);
  if (atBottom) viewport.GotoBottom();
  wrapWidth_ = w;
  wrappedSlots_ = transcript.size();
  transcriptDirty = false;
}

}  // namespace tarnwick::cli
