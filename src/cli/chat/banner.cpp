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

std::string chatTUI::renderApprovalBanner() const {
  if (!pendingApproval) return "";
  const auto& msg = i18n::Active();
  const int w = std::max(width, 10);
  const event::Approval& ap = *pendingApproval;
  std::string text = "⏸ ";
  if (ap.Tool == "exit_plan_mode") {
    text += msg.PlanApprovalPrompt;
  } else {
    const auto [name, details] = approvalToolDetails(ap.Tool);
    const std::string_view trimmed = base::TrimSpace(ap.Subject);
    // Every line of the subject is shown, so each target of a call naming several is seen.
    std::string subjectPart;
    if (!trimmed.empty()) {
      subjectPart = " " + safeBannerLines(trimmed, "\n", [w](const std::string& line) {
                      return truncateSubject(style::ExpandTabs(line), w);
                    });
    }
    // The rules name the subject too; their lines are made safe the same way.
    std::string choices;
    const std::string remember =
        safeBannerLines(permission::RememberRuleForScope(ap.Tool, ap.Subject), "\n");
    if (ap.Tool == "bash" && !permission::BashCommandPrefix(ap.Subject).empty()) {
      choices = i18n::Format(msg.BashPrefixChoices, remember, remember);
    } else {
      const std::string session =
          safeBannerLines(permission::SessionGrantRuleForScope(ap.Tool, ap.Subject), "\n");
      choices = i18n::Format(msg.ToolApprovalChoices, session, remember);
    }
    text += i18n::Format(msg.ToolApprovalPromptFmt, name, subjectPart, details, choices);
  }
  return approvalBannerStyle.Width(w).Render(text);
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
