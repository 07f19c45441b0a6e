// The thinking block and the streamed answer: a live tail of the reasoning under a
// "thinking…" header that becomes a one-line summary, and a markdown answer rendered one
// paragraph at a time while it streams and whole when the message ends.
#include "cli/chat/stream.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/diffview.h"
#include "cli/render/style.h"
#include "cli/render/toolcard.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "style/wrap.h"

namespace tarnwick::cli {

namespace {

// The live tail keeps at most this many bytes of reasoning and draws at most this many
// lines, so a long reasoning costs the same per delta as a short one.
constexpr size_t kReasoningViewBytes = 4096;
constexpr int kReasoningLiveLines = 12;

std::string_view streamTrimNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Calls fn with each line of s, split at line feeds (an empty s is one empty line).
template <class Fn>
void streamForEachLine(std::string_view s, Fn&& fn) {
  for (size_t from = 0;;) {
    const size_t nl = s.find('\n', from);
    fn(s.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) return;
    from = nl + 1;
  }
}

bool streamStartsFence(std::string_view trimmed) {
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

}  // namespace

std::string reasoningBlock(std::string_view text, int width, int maxLines) {
  const int wrapAt = std::max(width - 5, 8);
  std::vector<std::string> lines;
  streamForEachLine(streamTrimNewlines(text), [&](std::string_view line) {
    const std::string wrapped = style::WordWrap(expandTabs(line), wrapAt);
    streamForEachLine(wrapped, [&](std::string_view part) { lines.push_back(dim(part)); });
  });
  if (maxLines > 0 && lines.size() > static_cast<size_t>(maxLines)) {
    lines.erase(lines.begin(), lines.end() - maxLines);
  }
  return connectorBlock(lines);
}

std::string flushableMarkdownPrefix(std::string_view text) {
  bool inFence = false;
  size_t cut = std::string_view::npos;  // byte offset of the last blank line outside a fence
  size_t lineStart = 0;
  streamForEachLine(text, [&](std::string_view line) {
    const std::string_view t = base::TrimSpace(line);
    if (streamStartsFence(t)) {
      inFence = !inFence;
    } else if (t.empty() && !inFence) {
      cut = lineStart;
    }
    lineStart += line.size() + 1;
  });
  // No blank line, or only the first line is one: nothing can be rendered yet.
  if (cut == std::string_view::npos || cut == 0) return {};
  return std::string(text.substr(0, cut - 1));
}

void chatTUI::streamReasoning(std::string_view delta) {
  reasoning.append(delta);
  if (reasoningTextIdx == -1) return;
  reasoningView.append(delta);
  if (reasoningView.size() > kReasoningViewBytes) {
    const size_t from =
        base::CeilRuneBoundary(reasoningView, reasoningView.size() - kReasoningViewBytes);
    reasoningView.erase(0, from);
  }
  replaceSlot(reasoningTextIdx, reasoningBlock(reasoningView, width, kReasoningLiveLines));
}

std::string chatTUI::thoughtSummary() const {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - thinkStart).count();
  return dim(
      i18n::Format(std::string("  ▎ ") + std::string(i18n::Active().ChatThoughtForFmt), secs));
}

void chatTUI::commitReasoning() {
  const bool keepText = showReasoning && !base::TrimSpace(reasoning).empty();
  if (reasoningNative) {
    // Printed lines cannot change: the whole block goes out once, now.
    commitSpacer();
    commitLine(thoughtSummary());
    if (keepText) commitLine(reasoningBlock(reasoning, width, 0));
  } else if (reasoningLineIdx != -1) {
    replaceSlot(reasoningLineIdx, thoughtSummary());
    if (reasoningTextIdx != -1) {
      if (keepText) {
        replaceSlot(reasoningTextIdx, reasoningBlock(reasoning, width, 0));
      } else {
        removeSlot(reasoningTextIdx);
      }
    }
  } else {
    return;
  }
  reasoning.clear();
  reasoningView.clear();
  reasoningNative = false;
  thinkStart = {};
  reasoningLineIdx = -1;
  reasoningTextIdx = -1;
}

mdRenderer& chatTUI::answerRenderer() {
  const int want = width > 0 ? width : 80;
  if (!renderer || renderer->Width() != want) renderer = newMarkdownRenderer(width);
  return *renderer;
}

void chatTUI::putAnswer(std::string text) {
  if (answerIdx == -1) {
    answerIdx = static_cast<int>(transcript.size());
    commitLine(std::move(text));
  } else {
    replaceSlot(answerIdx, std::move(text));
  }
}

void chatTUI::streamAnswer() {
  if (nativeScrollback) return;
  const std::string prefix = flushableMarkdownPrefix(pending);
  if (prefix.size() <= answerFlushed) return;
  std::string rendered = answerRenderer().Render(prefix);
  if (rendered.empty()) return;
  answerFlushed = prefix.size();
  rendered.resize(streamTrimNewlines(rendered).size());
  putAnswer(std::move(rendered));
}

void chatTUI::commitPending() {
  if (!pending.empty()) {
    std::string rendered = answerRenderer().Render(pending);
    if (rendered.empty()) rendered = pending;
    rendered.resize(streamTrimNewlines(rendered).size());
    putAnswer(std::move(rendered));
    pending.clear();
  }
  answerIdx = -1;
  answerFlushed = 0;
}

}  // namespace tarnwick::cli
