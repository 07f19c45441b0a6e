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

size_t answerStream::flushableEnd(std::string_view text) {
  // Whole lines are scanned once; only the unfinished last line is looked at again.
  for (size_t nl; (nl = text.find('\n', scanned)) != std::string_view::npos; scanned = nl + 1) {
    const std::string_view t = base::TrimSpace(text.substr(scanned, nl - scanned));
    if (streamStartsFence(t)) {
      inFence = !inFence;
    } else if (t.empty() && !inFence) {
      cut = scanned;
    }
  }
  size_t last = cut;
  if (!inFence && base::TrimSpace(text.substr(scanned)).empty()) last = scanned;
  if (last == std::string_view::npos || last == 0) return std::string_view::npos;
  return last - 1;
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
  replaceSlot(reasoningTextIdx, reasoningBlock(reasoningView, transcriptWidth(), kReasoningLiveLines));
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
    if (keepText) commitLine(reasoningBlock(reasoning, transcriptWidth(), 0));
  } else if (reasoningLineIdx != -1) {
    replaceSlot(reasoningLineIdx, thoughtSummary());
    if (reasoningTextIdx != -1) {
      if (keepText) {
        replaceSlot(reasoningTextIdx, reasoningBlock(reasoning, transcriptWidth(), 0));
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
  const int w = transcriptWidth();
  const int want = w > 0 ? w : 80;
  if (!renderer || renderer->Width() != want) renderer = newMarkdownRenderer(w);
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

namespace {

// An open part of the answer longer than this is rendered again only after it grew by an
// eighth, so that a block that never closes (a long list, a reference definition) costs a
// bounded multiple of its size; the message's end renders it whole.
constexpr size_t kOpenPartRenderBytes = 64 * 1024;

// A line that may define a link reference: such a definition changes links anywhere in
// the answer, before it as well as after it.
bool mayDefineReference(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t>-*+0123456789.)");
  return start != std::string_view::npos && line[start] == '[' && line.find("]:", start) != std::string_view::npos;
}

// The slot text that continues the answer's lines after `newlines` line feeds not yet
// drawn: slots are joined with one line feed, so one of them is the join itself.
std::string afterNewlines(int newlines, bool haveFinished, std::string_view text) {
  const int lead = haveFinished ? std::max(newlines - 1, 0) : newlines;
  std::string out(static_cast<size_t>(lead), '\n');
  out += text;
  return out;
}

}  // namespace

void chatTUI::putAnswerFinal(std::string_view blocks) {
  answerStream& st = answerState;
  const std::string_view body = streamTrimNewlines(blocks);
  const int trailing = static_cast<int>(blocks.size() - body.size());
  if (body.empty()) {
    st.trailingNewlines += trailing;
    return;
  }
  std::string text = afterNewlines(st.trailingNewlines, st.finishedSlots > 0, body);
  // The finished slots run together from answerIdx, the tail after them.
  if (answerIdx == -1) {
    answerIdx = static_cast<int>(transcript.size());
    commitLine(std::move(text));
  } else {
    insertSlot(answerIdx + st.finishedSlots, std::move(text));
  }
  st.trailingNewlines = trailing;
  ++st.finishedSlots;
}

void chatTUI::putAnswerTail(std::string_view blocks) {
  const answerStream& st = answerState;
  const std::string_view body = streamTrimNewlines(blocks);
  if (body.empty()) {
    if (answerTailIdx == -1) return;
    if (answerIdx == answerTailIdx) answerIdx = -1;
    const int at = answerTailIdx;
    answerTailIdx = -1;
    removeSlot(at);
    return;
  }
  std::string text = afterNewlines(st.trailingNewlines, st.finishedSlots > 0, body);
  if (answerTailIdx == -1) {
    answerTailIdx = static_cast<int>(transcript.size());
    if (answerIdx == -1) answerIdx = answerTailIdx;
    commitLine(std::move(text));
  } else if (transcript[static_cast<size_t>(answerTailIdx)] != text) {
    replaceSlot(answerTailIdx, std::move(text));
  }
}

void chatTUI::dropAnswerSlots() {
  answerStream& st = answerState;
  const int first = answerIdx, tail = answerTailIdx;
  answerIdx = -1;
  answerTailIdx = -1;
  if (tail != -1) removeSlot(tail);
  // From the last, so that no removal shifts the slots still to go.
  if (first != -1) {
    for (int i = first + st.finishedSlots - 1; i >= first; --i) removeSlot(i);
  }
  st.committed = 0;
  st.trailingNewlines = 0;
  st.finishedSlots = 0;
  st.lastRendered = 0;
}

void chatTUI::showAnswer(size_t rawEnd, bool final) {
  answerStream& st = answerState;
  mdRenderer& r = answerRenderer();
  // The finished blocks were rendered for another width or theme: render them again.
  if (st.width != r.Width() || st.theme != cliTheme || st.color != colorEnabled) {
    if (st.finishedSlots > 0 || st.committed > 0) dropAnswerSlots();
    st.width = r.Width();
    st.theme = cliTheme;
    st.color = colorEnabled;
  }
  if (rawEnd > st.rawFed) {
    st.source.Feed(std::string_view(pending).substr(st.rawFed, rawEnd - st.rawFed));
    st.rawFed = rawEnd;
  }
  const std::string& src = st.source.Prepared();
  if (!st.whole) {
    for (size_t nl; st.refScanned < src.size(); st.refScanned = nl + 1) {
      nl = src.find('\n', st.refScanned);
      if (nl == std::string::npos) nl = src.size();
      if (mayDefineReference(std::string_view(src).substr(st.refScanned, nl - st.refScanned))) {
        st.whole = true;
        dropAnswerSlots();
        break;
      }
    }
  }
  const std::string_view open = std::string_view(src).substr(st.committed);
  if (!final && open.size() > kOpenPartRenderBytes && open.size() < st.lastRendered + st.lastRendered / 8) return;
  st.lastRendered = open.size();
  size_t lastStart = 0;
  std::string blocks = r.RenderPrepared(open, st.whole ? nullptr : &lastStart);
  if (lastStart > 0 && !final) {
    // Blocks before the last one are finished when rendering them apart gives the same
    // lines; the next text can only extend the last block or start new ones.
    std::string head = r.RenderPrepared(open.substr(0, lastStart));
    std::string rest = r.RenderPrepared(open.substr(lastStart));
    if (head.size() + rest.size() == blocks.size() && blocks.starts_with(head) && blocks.ends_with(rest)) {
      putAnswerFinal(head);
      st.committed += lastStart;
      st.lastRendered = open.size() - lastStart;
      blocks = std::move(rest);
    }
  }
  putAnswerTail(blocks);
}

void chatTUI::streamAnswer() {
  if (nativeScrollback) return;
  const size_t end = answerState.flushableEnd(pending);
  if (end == std::string_view::npos || end <= answerFlushed) return;
  answerFlushed = end;
  showAnswer(end, false);
}

void chatTUI::commitPending() {
  if (!pending.empty()) {
    if (answerState.rawFed > 0 || answerIdx != -1) {
      showAnswer(pending.size(), true);
    }
    if (answerIdx == -1) {
      // Nothing drawn yet (native scroll-back mode, or no paragraph break): one rendering.
      std::string rendered = answerRenderer().Render(pending);
      if (rendered.empty()) rendered = pending;
      rendered.resize(streamTrimNewlines(rendered).size());
      putAnswer(std::move(rendered));
    }
    pending.clear();
  }
  answerIdx = -1;
  answerTailIdx = -1;
  answerFlushed = 0;
  answerState = {};
}

}  // namespace tarnwick::cli
