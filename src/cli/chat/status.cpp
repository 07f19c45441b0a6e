// The status rows under the chat: the mode pill and what keys do now (row 1), the model,
// cache, context, jobs and balance tags (row 2), the live row of a running turn, and the
// number of terminal rows they take.
#include "cli/chat/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/diffview.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "style/style.h"
#include "style/wrap.h"

namespace tarnwick::cli {

// The 999,950 cutoff keeps values that would round up to "1000.0K" in millions instead. For
// example, 1,234 gives "1.2K", 999,949 gives "999.9K" and 999,950 gives "1.0M". Negative counts
// fall into the integer branch.
std::string shortTokens(int64_t n) {
  if (n >= 999'950) return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000);
  if (n < 1'000) return fmt::format("{}", n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1'000);
}

// A total of zero or less gives "" and so avoids a division by zero. For example, 3 hits of 4 puts
// "75.00%" into the format's placeholder.
std::string cacheRateLabel(std::string_view format, int64_t hits, int64_t total) {
  if (total <= 0) return "";
  const double rate = static_cast<double>(hits) * 100 / static_cast<double>(total);
  return i18n::Format(format, fmt::format("{:.2f}%", rate));
}

std::string wrapStatusLine(std::string_view text, int width) {
  if (width <= 0 || text.empty()) return std::string(text);
  return style::HardWrap(text, width);
}

namespace {

// Empty tags are skipped, so an absent tag leaves no doubled separator; {"a", "", "b"} joins to "a
// · b".
std::string joinStatusTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (t.empty()) continue;
    if (!out.empty()) out += " · ";
    out += t;
  }
  return out;
}

// Rows are the line feeds plus one, so an empty string still counts as one row.
int statusTextRows(std::string_view s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

bool chatTUI::shellMode() const { return base::TrimSpace(input.Value()).starts_with("!"); }

// With plain set, only the padded text comes back, unstyled; the row count uses this form. The
// background is chosen in this order: shell input, then yolo approval, then plan mode, else amber.
// Only the amber background gets the dark foreground.
std::string chatTUI::modePill(const controllerValues& cv, bool plain) const {
  const bool shell = shellMode();
  const std::string text = " " + (shell ? std::string("Shell") : modeTagText()) + " ";
  if (plain) return text;
  // Fixed colours, not the palette's; the styling layer's own profile decides whether
  // they reach the terminal.
  const char* bg = shell                           ? "#16a34a"
                   : cv.toolApprovalMode == "yolo" ? "#e5484d"
                   : planMode                      ? "#2563eb"
                                                   : "#f59e0b";
  const char* fg = bg == std::string_view("#f59e0b") ? "#111827" : "#ffffff";
  return style::Style().Bold().Background(bg).Foreground(fg).Render(text);
}

// The first open dialog or pending state in this chain names the row, so the order is the
// priority. The plan-exit approval must be tested before the general approval, which would
// otherwise catch it.
std::string chatTUI::statusRow1(const controllerValues& cv, bool plain) const {
  const auto& msg = i18n::Active();
  std::string row = "  " + modePill(cv, plain) + " · ";
  const chatDialogs& d = *dialogs;
  if (rewindOpen()) {
    row += "⟲ rewind";
  } else if (mcpImportOpen()) {
    row += "MCP import";
  } else if (resumePickOpen()) {
    row += msg.StatusResumePicker;
  } else if (mcpOpen()) {
    row += "MCP";
  } else if (d.skillPickOpen()) {
    row += msg.SkillPickerStatusLabel;
  } else if (chooserOpen()) {
    row += msg.ChatStatusQuestion;
  } else if (pendingApproval && pendingApproval->Tool == "exit_plan_mode") {
    row += msg.ChatStatusPlanApproval;
  } else if (pendingApproval) {
    row += msg.ChatStatusToolApproval;
  } else if (shellMode()) {
    row += msg.ShellModeHint;
  } else {
    row += cv.toolApprovalMode == "yolo" ? msg.ChatStatusYoloIdle : msg.ChatStatusIdle;
    row += ' ';
    row += plain ? "(" + std::string(msg.ChatStatusCycleHint) + ")" : cycleHint();
  }
  for (const std::string& tag : {effortTag(), gitTag(cv)}) {
    if (!tag.empty()) row += " · " + tag;
  }
  // MCP servers connecting in the background.
  for (const std::string& name : mcpConnecting) row += " · connecting " + name + "…";
  return row;
}

// When a status-line command is set and has produced output, that output, stripped of unsafe
// controls, replaces the whole row, including the model, cache, context, jobs and balance tags.
std::string chatTUI::statusRow2(const controllerValues& cv, bool plain) const {
  if (!statuslineCmd.empty() && !statuslineOut.empty()) {
    return "  " + stripUnsafeControls(statuslineOut);
  }
  std::string bal;
  if (!balance.empty()) bal = plain ? balance : dim(balance);
  return "  " + joinStatusTags({modelTag(), cacheTag(cv), contextTag(cv), jobsTag(cv), bal});
}

// This row exists only while state is 1. Once retryAttempt reaches 1, the retry text replaces the
// thinking text, token count and queue note. One queued interjection reads "feedback queued"; more
// show their count.
std::string chatTUI::liveStatusRow(bool plain) const {
  if (state != 1) return "";
  const auto& msg = i18n::Active();
  const std::string frame = spinner.View();
  if (retryAttempt >= 1) {
    return "  " + i18n::Format(msg.ChatStatusRetryingFmt, frame, retryAttempt, retryMax);
  }
  std::string row = "  " + i18n::Format(msg.ChatStatusThinkingFmt, frame, elapsed);
  if (turnTokens >= 1) row += " · ↓" + shortTokens(turnTokens);
  std::string queued;
  if (pendingInterject.size() == 1) {
    queued = " · ✎ feedback queued";
  } else if (pendingInterject.size() > 1) {
    queued = fmt::format(" · ✎ {} queued", pendingInterject.size());
  }
  if (!queued.empty()) row += plain ? queued : dim(queued);
  return row;
}

// Width is clamped to at least 10 columns, so a very narrow or unset width still renders the rows.
std::string chatTUI::renderStatusRows(const controllerValues& cv) const {
  const int m = std::max(width, 10);
  const std::string rows =
      wrapStatusLine(statusRow1(cv), m) + "\n" + wrapStatusLine(statusRow2(cv), m);
  return footerStyle.Width(m).MaxWidth(m).Render(rows);
}

std::string chatTUI::renderLiveStatusRow() const {
  const std::string row = liveStatusRow();
  if (row.empty()) return "";
  const int m = std::max(width, 10);
  return liveStatusStyle.Width(m).MaxWidth(m).Render(wrapStatusLine(row, m));
}

// Rows are counted from the plain variants, so styling escapes add no width. Without controller
// values the answer is a fixed 2. For example, no live row, row 1 wrapping to two lines and row 2
// to one gives 3.
int chatTUI::computeStatusLineCount(int w) {
  const controllerValues cv = values();
  if (!cv.present) return 2;
  const std::string live = liveStatusRow(true);
  const int liveLines = live.empty() ? 0 : statusTextRows(wrapStatusLine(live, w));
  return liveLines + statusTextRows(wrapStatusLine(statusRow1(cv, true), w)) +
         statusTextRows(wrapStatusLine(statusRow2(cv, true), w));
}

std::string chatTUI::cycleHint() const {
  return dim("(" + std::string(i18n::Active().ChatStatusCycleHint) + ")");
}

std::string chatTUI::modelTag() const {
  if (base::TrimSpace(label).empty()) return "";
  return dim(label);
}

std::string chatTUI::effortTag() const {
  if (effortLevel.empty()) return "";
  const std::string text = "effort " + effortLevel;
  if (effortLevel == "auto") return dim(text);
  // A fixed colour, drawn by the styling layer whatever the palette.
  return style::Style().Bold().Foreground("#2563eb").Render(text);
}

std::string chatTUI::jobsTag(const controllerValues& cv) const {
  if (cv.runningJobs <= 0) return "";
  return dim(fmt::format("⚙ {}", cv.runningJobs));
}

// The "now" rate comes from the last usage. When its hit and miss counts are both zero, the last
// prompt's token count serves as the total. The "avg" rate uses the running hit and miss sums.
// When both rates exist, only "now" is dimmed.
std::string chatTUI::cacheTag(const controllerValues& cv) const {
  const auto& msg = i18n::Active();
  std::string now, avg;
  if (cv.haveLastUsage) {
    int64_t total = cv.lastCacheHitTokens + cv.lastCacheMissTokens;
    if (total == 0) total = cv.lastPromptTokensUsage;
    now = cacheRateLabel(msg.ChatStatusCacheNowFmt, cv.lastCacheHitTokens, total);
  }
  const int64_t sum = cv.cacheHits + cv.cacheMisses;
  if (sum > 0) avg = cacheRateLabel(msg.ChatStatusCacheAvgFmt, cv.cacheHits, sum);
  if (!now.empty() && !avg.empty()) return dim(now) + " · " + avg;
  if (!now.empty()) return dim(now);
  if (!avg.empty()) return dim(avg);
  return "";
}

// A compact ratio outside (0, 1) means no threshold: the tag shows used / window, warns from 60%
// and turns to danger from 85%. Otherwise the threshold is the ratio times 100, truncated. For
// example, ratio 0.8 with 70,000 of 100,000 gives pct 70 and distance 10, drawn as a warning:
// "70.0K ctx (70%) · 10% to compact". From 80% on, the tag reads "compacting soon". pct is integer
// division, so 69,999 of 100,000 shows 69%.
std::string chatTUI::contextTag(const controllerValues& cv) const {
  const int64_t used = cv.lastPromptTokens, window = cv.contextWindow;
  if (!cv.present || used == 0 || window == 0) return "";
  const int64_t pct = used * 100 / window;
  const double ratio = cv.compactRatio;
  const auto danger = [](const std::string& t) {
    return themeStyle(cliTheme.danger.hex, cliTheme.danger.xterm).Render(t);
  };
  const auto warn = [](const std::string& t) {
    return themeStyle(cliTheme.warn.hex, cliTheme.warn.xterm).Render(t);
  };
  if (ratio <= 0 || ratio >= 1) {
    const std::string text =
        fmt::format("{} / {} ctx ({}%)", shortTokens(used), shortTokens(window), pct);
    if (pct >= 85) return danger(text);
    if (pct >= 60) return warn(text);
    return dim(text);
  }
  const int64_t threshold = static_cast<int64_t>(ratio * 100);
  if (pct < threshold) {
    const int64_t distance = threshold - pct;
    const std::string text =
        fmt::format("{} ctx ({}%) · {}% to compact", shortTokens(used), pct, distance);
    return distance > 10 ? dim(text) : warn(text);
  }
  return danger(fmt::format("{} ctx ({}%) · compacting soon", shortTokens(used), pct));
}

// Without controller values, the approval mode passed for the colour is "", and only planMode
// still counts.
std::string chatTUI::gitTag(const controllerValues& cv) const {
  return cli::gitTag(gitState, statusModeColor(cv.present ? cv.toolApprovalMode : "", planMode));
}

}  // namespace tarnwick::cli
