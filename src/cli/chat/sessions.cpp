// Saved conversations and branches on the chat screen: /resume with its list and picker,
// /tree, /branch and /switch, and the redraw of the conversation that is active after a
// resume, a fork or a switch.
//
// The controller owns the sessions and branches; failures of its history operations are
// reported by the controller itself, so the screen only adds what the controller cannot
// know (usage texts, the listing, the picker).
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "base/store_time.h"
#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/list_window.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "cli/render/view_helpers.h"
#include "control/branch_tree.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "style/wrap.h"

namespace tarnwick::cli {

namespace {

// /resume lists, numbers and completes only the first ten sessions ListSessions returns, so an
// index is valid from 1 to at most 10.
constexpr size_t kRecentSessions = 10;
constexpr int kPickerLabelWidth = 60;

// Local month-day and 24-hour time: "MM-DD HH:MM".
std::string sessionTime(const base::StoreTime& t) {
  // Adding the zone offset to the Unix seconds and breaking them down with gmtime_r gives local
  // wall-clock fields without consulting the process time zone: unix 0 with offset 3600 prints
  // "01-01 01:00".
  const base::StoreTime local = t.Local();
  const std::time_t secs = static_cast<std::time_t>(local.unix + local.offset);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return i18n::Format("%02d-%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string sessionPreview(const agent::SessionInfo& s) {
  // Sessions without a preview show a placeholder instead of an empty summary.
  return s.Preview.empty() ? "(no user message yet)" : s.Preview;
}

std::string sessionSummary(const agent::SessionInfo& s) {
  return i18n::Format("%d turns · %s", s.Turns, sessionPreview(s));
}

std::string sessionPickerLabel(const agent::SessionInfo& s) {
  // The picker shortens the preview to 60 columns; the printed list shows it whole.
  return i18n::Format("%d turns · %s", s.Turns, compactEnd(sessionPreview(s), kPickerLabelWidth));
}

// Whether the text before the first blank is word and only the argument is being typed;
// the position where the argument begins.
struct argLine {
  // False unless the line has a blank and its first word equals the command.
  bool recognised = false;
  // True when exactly the command precedes the argument, so only the first argument is completed.
  bool oneWordBefore = false;
  size_t argStart = 0;
};

// For "/resume 3" argStart is 8 and the text before it has one field, so oneWordBefore holds.
// "/resume 3 4" puts argStart at 10 with two fields before it. A bare "/resume" with no blank is
// not recognised. find_last_of cannot miss here, because a blank was already found.
argLine commandArgument(std::string_view line, std::string_view word) {
  argLine out;
  const size_t firstBlank = line.find_first_of(" \t");
  if (firstBlank == std::string_view::npos || line.substr(0, firstBlank) != word) return out;
  out.recognised = true;
  out.argStart = line.find_last_of(" \t") + 1;
  out.oneWordBefore = base::Fields(line.substr(0, out.argStart)).size() == 1;
  return out;
}

}  // namespace

// An empty directory or a failed listing both give an empty list, which callers report as no
// session to resume.
std::vector<agent::SessionInfo> chatTUI::recentSessions(const std::string& dir) {
  if (dir.empty()) return {};
  auto list = agent::ListSessions(dir);
  if (!list) return {};
  if (list->size() > kRecentSessions) list->resize(kRecentSessions);
  return std::move(*list);
}

bool chatTUI::resumePickOpen() const { return resumePick.has_value() || dialogs->resumePickOpen(); }

// The session file is loaded before the controller is touched, so a load error leaves the current
// conversation as it is.
void chatTUI::resumeSession(const agent::SessionInfo& info) {
  auto loaded = agent::LoadSession(info.Path);
  if (!loaded) {
    notice("resume: " + loaded.error().message());
    return;
  }
  (void)ctrl->Snapshot();
  if (auto st = ctrl->Resume(*loaded, info.Path); !st) {
    notice("resume: " + st.error().message());
    return;
  }
  replayActiveBranch(i18n::Active().ResumedTitle);
}

void chatTUI::runResumeCommand(std::string_view line) {
  const auto& msg = i18n::Active();
  const std::vector<agent::SessionInfo> sessions = recentSessions(ctrl ? ctrl->SessionDir() : std::string());
  if (sessions.empty()) {
    notice(msg.NoSessionToResume);
    return;
  }
  const std::vector<std::string> args = tokenizeArgs(line);
  // /resume without an argument prints the numbered list and opens the picker over it.
  if (args.size() < 2) {
    showSessions(sessions);
    openResumePicker();
    return;
  }
  if (ctrl->Running()) {
    notice(msg.ResumeBusy);
    return;
  }
  const std::string_view arg = base::TrimSpace(args[1]);
  size_t n = 0;
  // At most three digits keeps stoul far from overflow; with ten sessions, "0", "11", "abc" and
  // "1234" all get the bad-index notice naming 10.
  const bool digits = !arg.empty() && arg.size() <= 3 && arg.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) n = std::stoul(std::string(arg));
  if (!digits || n < 1 || n > sessions.size()) {
    notice(i18n::Format(msg.ResumeBadIndexFmt, static_cast<int>(sessions.size())));
    return;
  }
  const agent::SessionInfo& chosen = sessions[n - 1];
  // Picking the session already open is refused instead of reloading it.
  if (chosen.Path == ctrl->SessionPath()) {
    notice(msg.ResumeAlreadyActive);
    return;
  }
  resumeSession(chosen);
}

void chatTUI::showSessions(const std::vector<agent::SessionInfo>& sessions) {
  const std::string current = ctrl ? ctrl->SessionPath() : std::string();
  std::string text = dim(std::string("  · ") + std::string(i18n::Active().ResumeListHeader)) + "\n";
  for (size_t i = 0; i < sessions.size(); ++i) {
    // The current session is marked with an accented "›", and every row is numbered from 1 to
    // match /resume <n>.
    const std::string marker = sessions[i].Path == current ? accent("› ") : "  ";
    text += i18n::Format("%s%d  %s  %s", marker, static_cast<int>(i + 1), sessionTime(sessions[i].ModTime),
                         dim(sessionSummary(sessions[i]))) +
            "\n";
  }
  // The trailing line break is dropped so the notice ends on its last row.
  if (text.ends_with('\n')) text.pop_back();
  notice(text);
}

// Returns the completion items, the position where the typed argument starts, and whether the line
// is a /resume line at all. A second argument, or no controller, gives no items but still claims
// the line. Items are filtered by prefix, so typing "1" with ten sessions offers 1 and 10.
std::tuple<std::vector<chatTUI::compItem>, int, bool> chatTUI::resumeArgItems(std::string_view line) const {
  const argLine a = commandArgument(line, "/resume");
  if (!a.recognised) return {{}, 0, false};
  const int pos = static_cast<int>(a.argStart);
  if (!ctrl || !a.oneWordBefore) return {{}, pos, true};
  const std::string_view word = line.substr(a.argStart);
  std::vector<compItem> items;
  const std::vector<agent::SessionInfo> sessions = recentSessions(ctrl->SessionDir());
  for (size_t i = 0; i < sessions.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    if (!word.empty() && !n.starts_with(word)) continue;
    items.push_back({n, n, sessionTime(sessions[i].ModTime) + " · " + sessionSummary(sessions[i]), false});
  }
  return {std::move(items), pos, true};
}

void chatTUI::openResumePicker() {
  std::vector<agent::SessionInfo> sessions = recentSessions(ctrl ? ctrl->SessionDir() : std::string());
  if (sessions.empty()) {
    notice(i18n::Active().NoSessionToResume);
    return;
  }
  const std::string current = ctrl ? ctrl->SessionPath() : std::string();
  int active = -1;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].Path == current) {
      active = static_cast<int>(i);
      break;
    }
  }
  // The selection starts on the row after the active session, and on the first row when no session
  // is active or the active one is last. With active index 2 of 10 it starts on index 3.
  const int sel = active + 1 < static_cast<int>(sessions.size()) ? active + 1 : 0;
  resumePick = resumePicker{std::move(sessions), sel, active};
}

void chatTUI::handleResumePickerKey(const std::string& key) {
  resumePicker& p = *resumePick;
  if (key == "k" || key == "up") p.sel = std::max(p.sel - 1, 0);
  if (key == "j" || key == "down") p.sel = std::min(p.sel + 1, static_cast<int>(p.sessions.size()) - 1);
  if (key == "esc") resumePick.reset();
  // Enter applies the pick; applyResumePick closes the picker when the selection is in range.
  if (key == "enter") applyResumePick();
}

void chatTUI::applyResumePick() {
  if (!resumePick) return;
  const resumePicker p = std::move(*resumePick);
  if (p.sel < 0 || p.sel >= static_cast<int>(p.sessions.size())) return;
  resumePick.reset();
  if (!ctrl) return;
  const agent::SessionInfo& chosen = p.sessions[static_cast<size_t>(p.sel)];
  // The checks run in this order: a pick of the active session says so even while a turn runs, and
  // a busy controller refuses any other pick.
  if (chosen.Path == ctrl->SessionPath()) {
    notice(i18n::Active().ResumeAlreadyActive);
  } else if (ctrl->Running()) {
    notice(i18n::Active().ResumeBusy);
  } else {
    resumeSession(chosen);
  }
}

std::string chatTUI::renderResumePicker(int maxRows) const {
  if (!resumePick) return dialogs->renderResumePicker();
  const auto& msg = i18n::Active();
  const resumePicker& p = *resumePick;
  std::vector<std::string> rows;
  for (size_t i = 0; i < p.sessions.size(); ++i) {
    std::string label = sessionPickerLabel(p.sessions[i]);
    // The active session stays in the list, dimmed and tagged "(active)".
    if (static_cast<int>(i) == p.active) label = dim(label) + " " + dim("(active)");
    rows.push_back(rowLine(static_cast<int>(i) == p.sel, static_cast<int>(i + 1), "", label));
  }
  const std::string head = accent(msg.ResumePickTitle), hint = dim(msg.ResumePickHint);
  return fitList(static_cast<int>(rows.size()), p.sel, p.listTop, maxRows, [&](int first, int count) {
           return renderDialogPanel(listBody(head, rows, first, count, hint), std::max(width, 10));
         }).text;
}

// Of the two connectors, the one ending furthest right marks where the entry starts; lines without
// one, such as an empty last line, pass through unchanged. For "├─ b2  fix  3 turns  current" the
// prefix is "├─ ", the id "b2", the title "fix", the count "3 turns", and "current" is accented. A
// line with fewer than two double blanks after the connector also passes through unchanged.
std::string chatTUI::renderBranchTreeLine(std::string_view line) {
  if (line == "branches:") return accent(line);
  size_t cut = std::string_view::npos;
  for (std::string_view conn : {"├─ ", "└─ "}) {
    const size_t at = line.rfind(conn);
    if (at != std::string_view::npos && (cut == std::string_view::npos || at + conn.size() > cut)) {
      cut = at + conn.size();
    }
  }
  if (cut == std::string_view::npos) return std::string(line);
  const std::string_view prefix = line.substr(0, cut), rest = line.substr(cut);
  // The id, the title and the rest (count and mark), split at the first two double blanks.
  const size_t a = rest.find("  ");
  if (a == std::string_view::npos) return std::string(line);
  const size_t b = rest.find("  ", a + 2);
  if (b == std::string_view::npos) return std::string(line);
  const std::string_view id = rest.substr(0, a), title = rest.substr(a + 2, b - a - 2), third = rest.substr(b + 2);
  std::string count, suffix;
  // A third part without another double blank is all count; otherwise the text after it is a mark,
  // accented only when it reads "current".
  if (const size_t c = third.find("  "); c == std::string_view::npos) {
    count = dim(third);
  } else {
    count = dim(third.substr(0, c));
    const std::string_view after = base::TrimSpace(third.substr(c + 2));
    if (after == "current") {
      suffix = "  " + accent("current");
    } else if (!after.empty()) {
      suffix = "  " + std::string(after);
    }
  }
  return dim(prefix) + dim(id) + "  " + std::string(title) + "  " + count + suffix;
}

// Splits on line feeds and puts each one back after its styled line, so the line count stays the
// same; text after a final line feed is styled as an empty line.
std::string chatTUI::renderBranchTree(std::string_view tree) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t nl = tree.find('\n', from);
    out += renderBranchTreeLine(tree.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

void chatTUI::showBranchTree() {
  if (!ctrl) return;
  auto branches = ctrl->Branches();
  if (!branches) {
    notice("tree: " + branches.error().message());
    return;
  }
  // The current branch is identified from the session path so the tree can mark it.
  const std::string tree = control::FormatBranchTree(*branches, agent::BranchID(ctrl->SessionPath()));
  // The styled tree is wrapped hard to the transcript width, with at least 20 columns.
  commitLine(style::HardWrap(renderBranchTree(tree), std::max(transcriptWidth(), 20)));
}

// Everything after the first blank goes to ParseBranchTarget, whose error text becomes the notice.
// A target with a turn forks from that turn, taken as 1-based here and passed 0-based, and redraws
// the new branch. One without a turn names a branch and then shows the tree.
void chatTUI::runBranchCommand(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  const size_t blank = trimmed.find_first_of(" \t");
  const std::string_view arg = blank == std::string_view::npos ? std::string_view() : trimmed.substr(blank + 1);
  auto target = control::ParseBranchTarget(base::TrimSpace(arg));
  if (!target) {
    notice(target.error().message());
    return;
  }
  if (!ctrl) return;
  if (target->TurnGiven) {
    if (ctrl->ForkNamed(target->Turn - 1, target->Name)) {
      replayActiveBranch(i18n::Format("branched from turn %d", target->Turn));
    }
    return;
  }
  if (ctrl->Branch(target->Name)) showBranchTree();
}

void chatTUI::runSwitchCommand(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  const size_t blank = trimmed.find_first_of(" \t");
  const std::string_view target =
      blank == std::string_view::npos ? std::string_view() : base::TrimSpace(trimmed.substr(blank + 1));
  if (target.empty()) {
    // /switch without a target only prints its usage.
    notice("usage: /switch <branch id|name>");
    return;
  }
  if (ctrl && ctrl->SwitchBranch(target)) replayActiveBranch("switched branch");
}

void chatTUI::replayActiveBranch(std::string_view title) {
  finalizeStreamed();
  pending.clear();
  reasoning.clear();
  todoArgs.clear();
  pendingApproval.reset();
  chooser.reset();  // the question belonged to the conversation replaced; it gets no answer
  bubblePending = false;
  turnDiscarded = false;
  commitLine("");
  if (!title.empty()) commitLine(dim("  -- " + std::string(title) + " --"));
  std::string banner = renderTUIBanner(label, "", transcriptWidth());
  while (banner.ends_with('\n')) banner.pop_back();
  commitLine(std::move(banner));
  if (!ctrl) return;
  for (std::string& section : replaySectionsFor(ctrl->History(), transcriptWidth(), answerRenderer(), replayLimit())) {
    while (section.ends_with('\n')) section.pop_back();
    commitLine(std::move(section));
  }
}

}  // namespace tarnwick::cli
