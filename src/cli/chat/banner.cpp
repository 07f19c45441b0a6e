// The approval banner (a tool call or the plan waiting for the user's answer) and the
// to-do panel (the agent's latest to-do list, the current step in view). Subjects and
// to-do texts come from the model: every line of them is made safe before it is cut,
// counted or drawn.
#include "cli/chat/banner.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_keys.h"
#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/diffview.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "permission/bash.h"
#include "style/width.h"
#include "style/wrap.h"
#include "tool/tool.h"

namespace tarnwick::cli {

namespace {

// Outside text line by line: each line made safe on its own (the cleaner would remove the
// line feeds themselves), then joined again with sep.
template <class Fn>
std::string safeBannerLines(std::string_view text, std::string_view sep, Fn perLine) {
  std::string out;
  bool first = true;
  for (std::string_view line : style::Split(text, '\n')) {
    if (!first) out += sep;
    first = false;
    out += perLine(stripUnsafeControls(line));
  }
  return out;
}

std::string safeBannerLines(std::string_view text, std::string_view sep) {
  return safeBannerLines(text, sep, [](std::string s) { return s; });
}

}  // namespace

std::pair<std::string, std::string> approvalToolDetails(std::string_view tool) {
  const auto& msg = i18n::Active();
  tool::MCPName mcp;
  if (tool::SplitMCPName(tool, mcp)) {
    std::string details;
    if (base::ToLower(mcp.Tool) == "understand_image") {
      details = std::string(msg.ToolApprovalImageUse) + "\n";
    }
    details += i18n::Format(msg.ToolApprovalSourceFmt, mcp.Server);
    return {mcp.Tool, details};
  }
  return {std::string(tool), i18n::Format(msg.ToolApprovalSourceFmt, msg.ToolApprovalBuiltIn)};
}

std::string truncateSubject(std::string_view subject, int width) {
  const int limit = std::max(width - 28, 16);
  if (style::Width(subject) <= limit) return std::string(subject);
  return style::Cut(subject, limit - 1) + "…";
}

namespace {

// Stand-ins for the parts of the approval prompt, replaced after the catalogue text is
// split into rows. Every text placed in the prompt is cleaned of control characters
// first, so none of them can occur in it.
constexpr char kSubjectMark = '\x01', kDetailsMark = '\x02', kChoicesMark = '\x03';
constexpr char kSessionRuleMark = '\x04', kRememberRuleMark = '\x05';

// A shown line of the subject and how many of its lines it stands for (a run of blank
// lines is one marker row).
struct subjectEntry {
  std::string text;
  int lines = 1;
};

bool blankLine(std::string_view line) { return base::TrimSpace(line).empty(); }

// A line of what is approved as plain text: colours and attributes from outside could
// hide part of it (concealed or black on black), so every escape goes with the controls.
std::string plainSubjectLine(std::string_view line) {
  return style::ExpandTabs(style::Strip(stripUnsafeControls(line)));
}

// The subject's lines made safe, tabs expanded, each cut by cut; runs of two or more
// blank lines become one marker row.
template <class Cut>
std::vector<subjectEntry> subjectEntries(std::string_view subject, Cut cut) {
  std::vector<subjectEntry> out;
  if (subject.empty()) return out;
  const std::vector<std::string_view> lines = style::Split(subject, '\n');
  for (size_t i = 0; i < lines.size();) {
    size_t j = i;
    while (j < lines.size() && blankLine(lines[j])) ++j;
    if (j - i >= 2) {
      out.push_back({i18n::Format(i18n::Active().ApprovalBlankLinesFmt, j - i), static_cast<int>(j - i)});
      i = j;
      continue;
    }
    out.push_back({cut(plainSubjectLine(lines[i]))});
    ++i;
  }
  return out;
}

// A rule the choices name, on one row: its non-blank lines joined by " ↵ ", cut to room
// columns.
std::string oneRowRule(std::string_view rule, int room) {
  std::string joined;
  for (std::string_view line : style::Split(rule, '\n')) {
    if (blankLine(line)) continue;
    if (!joined.empty()) joined += " ↵ ";
    joined += plainSubjectLine(line);
  }
  room = std::max(room, 3);
  if (style::Width(joined) <= room) return joined;
  return style::Cut(joined, room - 1) + "…";
}

std::string replaceMark(std::string_view line, char mark, std::string_view with) {
  std::string out(line);
  const size_t at = out.find(mark);
  if (at != std::string::npos) out.replace(at, 1, with);
  return out;
}

// The approval prompt taken apart into the rows that may go when room is short.
struct approvalLayout {
  enum Role { kHeading, kGap, kSubjectRow, kDetail, kKept };
  struct row {
    Role role;
    std::string text;
  };
  std::vector<row> rows;  // kSubjectRow stands where the subject's rows go
  std::string lead, tail;  // the text before and after the subject on its first/last row
  std::vector<subjectEntry> subject;

  // The subject in k rows (at least 1): all of it when it fits, else its first rows, a
  // row telling how many lines are not shown, and its last row.
  std::vector<std::string> subjectRows(int k) const {
    std::vector<std::string> out;
    const int n = static_cast<int>(subject.size());
    const std::string first = lead + (subject.empty() ? "" : " " + subject[0].text);
    if (n <= 1 || k >= n) {
      out.push_back(first);
      for (int i = 1; i < n; ++i) out.push_back(subject[static_cast<size_t>(i)].text);
      out.back() += tail;
      return out;
    }
    k = std::max(k, 2);
    const int head = k >= 3 ? k - 2 : 1;
    const bool last = k >= 3;
    int hidden = 0;
    for (int i = head; i < n - (last ? 1 : 0); ++i) hidden += subject[static_cast<size_t>(i)].lines;
    out.push_back(first);
    for (int i = 1; i < head; ++i) out.push_back(subject[static_cast<size_t>(i)].text);
    const auto& msg = i18n::Active();
    out.push_back(i18n::Format(hidden == 1 ? msg.ApprovalFoldOneLineFmt : msg.ApprovalFoldLinesFmt, hidden));
    if (last) out.push_back(subject.back().text + tail);
    return out;
  }

  // The fewest subject rows that still tell what the call is: its first line, and the
  // marker when there is more.
  int minSubjectRows() const { return subject.size() > 1 ? 2 : 1; }
};

approvalLayout layoutApproval(const event::Approval& ap, int w) {
  const auto& msg = i18n::Active();
  approvalLayout l;
  const auto [rawName, rawDetails] = approvalToolDetails(ap.Tool);
  const std::string name = style::Strip(stripUnsafeControls(rawName));
  const std::string details = safeBannerLines(rawDetails, "\n");
  l.subject = subjectEntries(base::TrimSpace(ap.Subject),
                             [w](const std::string& line) { return truncateSubject(line, w); });

  // Each choice row holding a rule keeps the rule to what is left of the row.
  std::string choicesText;
  const bool prefixForm = ap.Tool == "bash" && !permission::BashCommandPrefix(ap.Subject).empty();
  const std::string_view choicesFmt = prefixForm ? msg.BashPrefixChoices : msg.ToolApprovalChoices;
  const std::string remember = permission::RememberRuleForScope(ap.Tool, ap.Subject);
  const std::string session =
      prefixForm ? remember : permission::SessionGrantRuleForScope(ap.Tool, ap.Subject);
  const std::string marked = i18n::Format(choicesFmt, std::string(1, kSessionRuleMark),
                                          std::string(1, kRememberRuleMark));
  for (std::string_view line : style::Split(marked, '\n')) {
    std::string row(line);
    for (const auto& [mark, rule] : {std::pair{kSessionRuleMark, &session}, std::pair{kRememberRuleMark, &remember}}) {
      if (row.find(mark) == std::string::npos) continue;
      const int room = w - 1 - style::Width(replaceMark(row, mark, ""));
      row = replaceMark(row, mark, oneRowRule(*rule, room));
    }
    if (!choicesText.empty()) choicesText += '\n';
    choicesText += row;
  }

  const std::string text =
      "⏸ " + i18n::Format(msg.ToolApprovalPromptFmt, name, std::string(1, kSubjectMark),
                          std::string(1, kDetailsMark), std::string(1, kChoicesMark));
  bool seenSubject = false;
  bool first = true;
  for (std::string_view line : style::Split(text, '\n')) {
    using R = approvalLayout::Role;
    if (const size_t at = line.find(kSubjectMark); at != std::string_view::npos) {
      l.lead = std::string(line.substr(0, at));
      l.tail = std::string(line.substr(at + 1));
      l.rows.push_back({R::kSubjectRow, {}});
      seenSubject = true;
    } else if (line.find(kDetailsMark) != std::string_view::npos) {
      const std::string filled = replaceMark(line, kDetailsMark, details);
      for (std::string_view d : style::Split(filled, '\n')) {
        l.rows.push_back({R::kDetail, std::string(d)});
      }
    } else if (line.find(kChoicesMark) != std::string_view::npos) {
      const std::string filled = replaceMark(line, kChoicesMark, choicesText);
      for (std::string_view c : style::Split(filled, '\n')) {
        l.rows.push_back({R::kKept, std::string(c)});
      }
    } else {
      l.rows.push_back({first ? R::kHeading : (seenSubject ? R::kKept : R::kGap), std::string(line)});
    }
    first = false;
  }
  return l;
}

// What a fitted banner leaves out.
struct bannerCut {
  int subjectRows = 0;  // 0: all of it
  bool gap = true, details = true, topRule = true, bottomRule = true;
};

std::string drawBanner(const approvalLayout& l, const bannerCut& c, int w) {
  std::string text;
  auto add = [&](const std::string& row) {
    if (!text.empty()) text += '\n';
    text += row;
  };
  for (const approvalLayout::row& r : l.rows) {
    switch (r.role) {
      case approvalLayout::kGap:
        if (c.gap) add(r.text);
        break;
      case approvalLayout::kDetail:
        if (c.details) add(r.text);
        break;
      case approvalLayout::kSubjectRow:
        for (const std::string& s : l.subjectRows(c.subjectRows > 0 ? c.subjectRows : INT32_MAX)) add(s);
        break;
      default:
        add(r.text);
    }
  }
  return approvalBannerStyle.BorderTop(c.topRule).BorderBottom(c.bottomRule).Width(w).Render(text);
}

int bannerRowCount(std::string_view s) {
  return s.empty() ? 0 : static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// The fullest banner that fits maxRows: the subject folds first (down to its first
// rows, the marker and its last row), then the spacing row, the details and the rules
// go, and last the subject shrinks to its first line and the marker. The smallest form
// is returned when nothing fits.
std::string fitBanner(const approvalLayout& l, int maxRows, int w) {
  const int n = static_cast<int>(l.subject.size());
  bannerCut c;
  std::string drawn = drawBanner(l, c, w);
  if (maxRows <= 0 || bannerRowCount(drawn) <= maxRows) return drawn;
  const int folded = std::min(n, 3);
  for (int k = std::min(n - 1, maxRows); k >= folded && k >= 1; --k) {
    c.subjectRows = k;
    drawn = drawBanner(l, c, w);
    if (bannerRowCount(drawn) <= maxRows) return drawn;
  }
  c.subjectRows = std::max(folded, 1);
  for (bool bannerCut::*part : {&bannerCut::gap, &bannerCut::details, &bannerCut::bottomRule, &bannerCut::topRule}) {
    c.*part = false;
    drawn = drawBanner(l, c, w);
    if (bannerRowCount(drawn) <= maxRows) return drawn;
  }
  for (int k = c.subjectRows - 1; k >= l.minSubjectRows(); --k) {
    c.subjectRows = k;
    drawn = drawBanner(l, c, w);
    if (bannerRowCount(drawn) <= maxRows) return drawn;
  }
  return drawn;
}

}  // namespace

std::string chatTUI::renderApprovalBanner(int maxRows) const {
  if (!pendingApproval) return "";
  const int w = std::max(width, 10);
  const event::Approval& ap = *pendingApproval;
  if (ap.Tool == "exit_plan_mode") {
    return approvalBannerStyle.Width(w).Render("⏸ " + std::string(i18n::Active().PlanApprovalPrompt));
  }
  return fitBanner(layoutApproval(ap, w), maxRows, w);
}

namespace {

// The transcript's copy of a call is bounded: a model could send megabytes of it.
constexpr size_t kWholeCallRows = 2000;
constexpr size_t kWholeCallBytes = 256 * 1024;

}  // namespace

void chatTUI::recordApprovalSubject() {
  if (!pendingApproval || pendingApproval->Tool == "exit_plan_mode") return;
  const event::Approval& ap = *pendingApproval;
  const std::string_view subject = base::TrimSpace(ap.Subject);
  const int w = std::max(width, 10);
  bool whole = subject.find('\n') == std::string_view::npos;
  if (whole) whole = style::Width(plainSubjectLine(subject)) <= std::max(w - 28, 16);
  if (whole) return;
  const std::vector<subjectEntry> entries = subjectEntries(subject, [](std::string s) { return s; });
  const auto& msg = i18n::Active();
  std::string block = dim(i18n::Format(msg.ApprovalWholeCallHeadingFmt,
                                       stripUnsafeControls(approvalToolDetails(ap.Tool).first)));
  size_t shown = 0, bytes = 0;
  int left = 0;
  for (const subjectEntry& e : entries) {
    if (shown >= kWholeCallRows || bytes >= kWholeCallBytes) {
      left += e.lines;
      continue;
    }
    block += "\n     " + (e.lines > 1 ? dim(e.text) : e.text);
    ++shown;
    bytes += e.text.size();
  }
  if (left > 0) block += "\n     " + dim(i18n::Format(msg.ApprovalWholeCallCutFmt, left));
  commitSpacer();
  commitLine(std::move(block));
}

namespace {

// A text member of a to-do step: absent or null leaves it empty; another type fails.
bool todoTextField(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = base::FindField(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool todoLevelField(const nlohmann::json& obj, int& out) {
  const nlohmann::json* v = base::FindField(obj, "level");
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  const auto n = v->get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

std::vector<todoPanelTodo> parseTodoArgs(std::string_view args) {
  auto doc = base::ParseJsonFields(args);
  if (!doc || !doc->is_object()) return {};
  const nlohmann::json* list = base::FindField(*doc, "todos");
  if (list == nullptr || !list->is_array()) return {};
  std::vector<todoPanelTodo> todos;
  for (const auto& item : *list) {
    if (!item.is_object()) return {};
    todoPanelTodo t;
    if (!todoTextField(item, "content", t.Content) || !todoTextField(item, "status", t.Status) ||
        !todoTextField(item, "activeForm", t.ActiveForm) || !todoLevelField(item, t.Level)) {
      return {};
    }
    todos.push_back(std::move(t));
  }
  return todos;
}

std::pair<int, int> todoPanelWindow(const std::vector<todoPanelTodo>& todos) {
  constexpr int kRows = 8, kAbove = 4;
  const int n = static_cast<int>(todos.size());
  if (n <= kRows) return {0, n};
  const auto it = std::find_if(todos.begin(), todos.end(),
                               [](const todoPanelTodo& t) { return t.Status == "in_progress"; });
  if (it == todos.end()) return {0, kRows};
  const int i = static_cast<int>(it - todos.begin());
  const int start = std::clamp(i - kAbove, 0, n - kRows);
  return {start, start + kRows};
}

std::string chatTUI::renderTodoPanel() const {
  const std::vector<todoPanelTodo> todos = parseTodoArgs(todoArgs);
  if (todos.empty()) return "";
  const int total = static_cast<int>(todos.size());
  const int done = static_cast<int>(std::count_if(
      todos.begin(), todos.end(), [](const todoPanelTodo& t) { return t.Status == "completed"; }));
  if (done == total) return "";
  // A step is one row: the lines of its text are made safe and joined by blanks.
  const auto oneRow = [](std::string_view s) { return safeBannerLines(s, " "); };
  std::string out = accent("To-dos") + " " + dim(fmt::format("{}/{}", done, total)) + "\n";
  const auto [start, end] = todoPanelWindow(todos);
  if (start > 0) out += dim(fmt::format("  +{} above", start)) + "\n";
  for (int i = start; i < end; ++i) {
    const todoPanelTodo& t = todos[static_cast<size_t>(i)];
    const std::string indent = t.Level > 0 ? "      " : "  ";
    if (t.Status == "completed") {
      out += indent + green("✔") + " " + dim(oneRow(t.Content)) + "\n";
    } else if (t.Status == "in_progress") {
      out += indent + yellow("▶ " + oneRow(t.ActiveForm.empty() ? t.Content : t.ActiveForm)) + "\n";
    } else {
      out += indent + dim("○ " + oneRow(t.Content)) + "\n";
    }
  }
  if (end < total) out += dim(fmt::format("  +{} more", total - end)) + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return todoPanelStyle.Width(std::max(width, 10)).Render(out);
}

}  // namespace tarnwick::cli
