// What the transcript shows under a tool card: a running line with a spinner and the
// seconds elapsed, a live tail of the tool's output, and a compact summary at the end.
// The chat's own shell lines keep their whole output, folded to ten lines, expandable.
//
// Tool output is outside input: every line is cut at line feeds first and stripped of
// every escape other than a colour before it is counted, cut or drawn. The unfinished
// line after the last line feed is kept raw and judged again once it completes, so an
// escape split between two chunks is removed as a whole.
#include <algorithm>
#include <chrono>

#include "cli/chat/model.h"
#include "cli/chat/stream.h"
#include "cli/render/diffview.h"
#include "cli/render/style.h"
#include "cli/render/toolcard.h"
#include "i18n/format.h"
#include "i18n/language.h"

namespace tarnwick::cli {

namespace {

constexpr size_t kToolTailLines = 8;
// An unfinished output line is kept up to this size, and the live row strips only its head.
constexpr size_t kMaxPartialLine = 1 << 20;
constexpr size_t kShownPartialBytes = 64 << 10;
constexpr size_t kShellFoldLines = 10;
constexpr size_t kShellExpandedLines = 200;
constexpr std::string_view kFoldClickFmt = "… %d more lines (click/Ctrl+B)";

bool isShellLineID(std::string_view id) { return id.starts_with("shell-"); }

std::string toolRunningLine(int frame, int64_t secs) {
  const auto& frames = toolSpinnerFrames();
  return connectorBlock(
      {dim(i18n::Format(i18n::Active().ChatToolWorkingFmt,
                        frames[static_cast<size_t>(frame) % frames.size()], secs))});
}

std::string toolCountLine(int count) {
  return connectorBlock({dim(i18n::Format("%d lines", count))});
}

int toolOutputLineCount(std::string_view text) {
  return static_cast<int>(safeOutputLines(text).size());
}

}  // namespace

const std::array<std::string_view, 10>& toolSpinnerFrames() {
  static constexpr std::array<std::string_view, 10> frames = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                              "⠴", "⠦", "⠧", "⠇", "⠏"};
  return frames;
}

std::string safeOutputLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return stripUnsafeControls(line);
}

std::vector<std::string> safeOutputLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  for (size_t from = 0;;) {
    const size_t nl = text.find('\n', from);
    lines.push_back(safeOutputLine(
        text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
    if (nl == std::string_view::npos) return lines;
    from = nl + 1;
  }
}

int chatTUI::streamLineCount() const { return toolLineCount + (toolPartial.empty() ? 0 : 1); }

void chatTUI::endToolStream() { startToolStream({}, -1); }

void chatTUI::startToolStream(const std::string& id, int slot) {
  toolStreamID = id;
  toolStreamIdx = slot;
  toolTail.clear();
  toolPartial.clear();
  toolLineCount = 0;
}

void chatTUI::beginToolRunning(const std::string& id) {
  if (id.empty()) return;
  startToolStream(id, -1);
  shellOutputs.erase(id);
  shellExpanded.erase(id);  // a new run of the same shell line starts folded
  toolStreamStart = clock->Now();
  toolStreamFrame = 0;
  if (nativeScrollback) return;
  toolStreamIdx = static_cast<int>(transcript.size());
  commitLine(toolRunningLine(0, 0));
  shellTranscriptIdx[id] = toolStreamIdx;
}

void chatTUI::tickToolRunning() {
  if (nativeScrollback || toolStreamIdx < 0 || streamLineCount() > 0) return;
  ++toolStreamFrame;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - toolStreamStart).count();
  replaceSlot(toolStreamIdx, toolRunningLine(toolStreamFrame, secs));
}

void chatTUI::streamToolOutput(const std::string& id, std::string_view chunk) {
  if (id.empty()) return;
  if (id != toolStreamID) {
    const auto rec = shellTranscriptIdx.find(id);
    if (rec != shellTranscriptIdx.end() && rec->second >= 0 &&
        static_cast<size_t>(rec->second) < transcript.size()) {
      // Back to a tool that already has a block: keep the left stream's count for its summary.
      if (!toolStreamID.empty() && streamLineCount() > 0)
        toolLineCountByID[toolStreamID] = streamLineCount();
      startToolStream(id, rec->second);
    } else {
      collapseToolOutput(toolStreamID, {});
      int slot = -1;
      if (!nativeScrollback) {
        slot = static_cast<int>(transcript.size());
        commitLine({});
      }
      startToolStream(id, slot);
    }
  }
  if (isShellLineID(id)) shellOutputs[id].append(chunk);

  // Only the new bytes are searched for line ends, so a long line arriving in many chunks
  // costs in proportion to its size, not to its size times its chunks.
  size_t scan = toolPartial.size();
  toolPartial.append(chunk);
  size_t from = 0;
  for (size_t nl; (nl = toolPartial.find('\n', scan)) != std::string::npos; from = scan = nl + 1) {
    ++toolLineCount;
    toolTail.push_back(safeOutputLine(std::string_view(toolPartial).substr(from, nl - from)));
    if (toolTail.size() > kToolTailLines) toolTail.erase(toolTail.begin());
  }
  toolPartial.erase(0, from);
  // A line without an end is kept only up to a bound: it is shown cut to the width anyway.
  if (toolPartial.size() > kMaxPartialLine) toolPartial.resize(kMaxPartialLine);
  if (!nativeScrollback) drawToolTail();
}

void chatTUI::drawToolTail() {
  const int cutAt = transcriptWidth() - 5;
  std::vector<std::string> lines;
  lines.reserve(toolTail.size() + 1);
  for (const auto& line : toolTail) lines.push_back(dim(clampPlain(line, cutAt)));
  if (!toolPartial.empty()) {
    const std::string_view shown = std::string_view(toolPartial).substr(0, kShownPartialBytes);
    lines.push_back(dim(clampPlain(safeOutputLine(shown), cutAt)));
  }
  if (lines.empty()) return;  // an empty chunk: the running line stays
  replaceSlot(toolStreamIdx, connectorBlock(lines));
}

std::string chatTUI::shellBlock(const std::string& id, int cutAt, size_t limit,
                                std::string_view foldFmt) const {
  const auto it = shellOutputs.find(id);
  const std::vector<std::string> all =
      it == shellOutputs.end() ? std::vector<std::string>{} : safeOutputLines(it->second);
  std::vector<std::string> lines;
  const size_t shown = std::min(all.size(), limit);
  lines.reserve(shown + 1);
  for (size_t i = 0; i < shown; ++i) lines.push_back(dim(clampPlain(all[i], cutAt)));
  if (all.size() > limit)
    lines.push_back(dim(i18n::Format(foldFmt, static_cast<int64_t>(all.size() - limit))));
  return connectorBlock(lines);
}

void chatTUI::collapseToolOutput(const std::string& id, std::string_view finalOutput) {
  if (nativeScrollback) {
    if (id.empty() || id != toolStreamID) return;
    if (const int count = streamLineCount(); count > 0) {
      if (shellOutputs.contains(id)) {
        commitLine(shellBlock(id, transcriptWidth() - 5, kShellFoldLines, "… %d more lines (Ctrl+B)"));
        shellTranscriptIdx[id] = static_cast<int>(transcript.size()) - 1;
      } else {
        commitLine(toolCountLine(count));
      }
    }
    endToolStream();
    return;
  }
  if (toolStreamIdx >= 0 && !id.empty() && id == toolStreamID) {
    collapseShellSlot(id, toolStreamIdx, finalOutput);
    endToolStream();
    return;
  }
  const auto rec = shellTranscriptIdx.find(id);
  if (rec != shellTranscriptIdx.end() && rec->second >= 0 &&
      static_cast<size_t>(rec->second) < transcript.size()) {
    collapseShellSlot(id, rec->second, finalOutput);
  }
}

void chatTUI::collapseShellSlot(const std::string& id, int slot, std::string_view finalOutput) {
  int count = -1;
  if (id == toolStreamID) {
    count = streamLineCount();
    if (!finalOutput.empty()) count = std::max(count, toolOutputLineCount(finalOutput));
  }
  const auto stored = shellOutputs.find(id);
  if (count == -1) {
    if (stored != shellOutputs.end()) {
      count = toolOutputLineCount(stored->second);
    } else if (const auto left = toolLineCountByID.find(id); left != toolLineCountByID.end()) {
      count = left->second;
    } else if (!finalOutput.empty()) {
      count = toolOutputLineCount(finalOutput);
    }
  }
  if (count < 1) {
    replaceSlot(slot, {});
    return;
  }
  replaceSlot(slot, stored != shellOutputs.end()
                        ? shellBlock(id, transcriptWidth() - 5, kShellFoldLines, kFoldClickFmt)
                        : toolCountLine(count));
  shellTranscriptIdx[id] = slot;
}

void chatTUI::toggleShellOutput() {
  const auto last =
      std::max_element(shellTranscriptIdx.begin(), shellTranscriptIdx.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (last == shellTranscriptIdx.end()) return;
  const std::string id = last->first;
  const int slot = last->second;
  const auto stored = shellOutputs.find(id);
  if (stored == shellOutputs.end() || slot < 0 || static_cast<size_t>(slot) >= transcript.size())
    return;
  // A narrow terminal would cut the lines to nothing; the expanded view asks to read them.
  const int cutAt = transcriptWidth() - 5 < 10 ? 80 : transcriptWidth() - 5;
  bool& expanded = shellExpanded[id];
  if (expanded) {
    expanded = false;
    if (safeOutputLines(stored->second).size() > kShellFoldLines) {
      replaceSlot(slot, shellBlock(id, cutAt, kShellFoldLines, kFoldClickFmt));
    }
  } else {
    expanded = true;
    replaceSlot(slot, shellBlock(id, cutAt, kShellExpandedLines, "… %d more lines"));
  }
  // Printed lines cannot change: the new form is printed again below.
  if (nativeScrollback) commitLine(transcript[static_cast<size_t>(slot)]);
}

}  // namespace tarnwick::cli
