#include "control/plan_todos.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::control {

namespace {

constexpr std::string_view kInProgress = "in_progress";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kCompleted = "completed";

/// Strips a list marker: "- ", "* ", "+ ", or digits followed by "." or ")" and a space.
std::optional<std::string_view> afterMarker(std::string_view s) {
  for (std::string_view bullet : {"- ", "* ", "+ "}) {
    if (s.starts_with(bullet)) return s.substr(bullet.size());
  }
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // Needs at least one digit and two more characters, so "1." or "12)" alone is no marker, while
  // "3) step" gives "step".
  if (digits == 0 || digits + 1 >= s.size()) return std::nullopt;
  if ((s[digits] != '.' && s[digits] != ')') || s[digits + 1] != ' ') return std::nullopt;
  return s.substr(digits + 2);
}

void eraseAll(std::string& s, std::string_view what) {
  for (size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
}

/// The item's words: check boxes, code marks and bold marks removed.
std::string bareWords(std::string_view s) {
  s = base::TrimSpace(s);
  // A leading empty or lower-case checked box is dropped; for example "[x] **Run** `make`" becomes
  // "Run make".
  if (s.size() > 3 && s.starts_with("[ ] ")) s.remove_prefix(4);
  if (s.size() > 3 && s.starts_with("[x] ")) s.remove_prefix(4);
  std::string out(s);
  eraseAll(out, "`");
  eraseAll(out, "**");
  return std::string(base::TrimSpace(out));
}

}  // namespace

std::optional<PlanListItem> listItem(std::string_view line) {
  size_t width = 0;
  size_t i = 0;
  // A tab counts 4 columns and a space 1; two or more columns of indent make a level-1 item, fewer
  // a level-0 one.
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) {
    width += line[i] == '\t' ? 4 : 1;
  }
  std::string_view rest = line.substr(i);
  if (rest.empty()) return std::nullopt;
  bool heading = false;
  size_t hashes = rest.find_first_not_of('#');
  if (hashes == std::string_view::npos) hashes = rest.size();
  // A heading mark followed by a list marker is accepted and always gives level 0: "  ## 1. Setup"
  // yields "Setup" at level 0 despite its indent.
  if (hashes > 0 && hashes < rest.size() && rest[hashes] == ' ') {
    heading = true;
    rest = base::TrimSpace(rest.substr(hashes));
  }
  std::optional<std::string_view> item = afterMarker(rest);
  if (!item) return std::nullopt;
  std::string content = bareWords(*item);
  if (content.empty()) return std::nullopt;
  return PlanListItem{std::move(content), heading || width < 2 ? 0 : 1};
}

std::vector<seedTodo> parsePlanTodos(std::string_view plan) {
  std::vector<seedTodo> out;
  size_t pos = 0;
  // pos can equal plan.size() after a final newline, giving one last empty line that listItem
  // rejects; items past kMaxPlanTodos are dropped.
  while (pos <= plan.size() && out.size() < kMaxPlanTodos) {
    size_t nl = plan.find('\n', pos);
    if (nl == std::string_view::npos) nl = plan.size();
    if (auto item = listItem(plan.substr(pos, nl - pos))) {
      std::string status(out.empty() ? kInProgress : kPending);
      out.push_back({std::move(item->content), std::move(status), item->level});
    }
    pos = nl + 1;
  }
  return out;
}

std::string planTodosJSON(const std::vector<seedTodo>& todos) {
  base::JsonWriter w;
  w.BeginObject().Key("todos").BeginArray();
  for (const auto& t : todos) {
    w.BeginObject().Key("content").String(t.Content).Key("status").String(t.Status);
    // Level 0 is left out, so a flat plan writes only content and status.
    if (t.Level != 0) w.Key("level").Int(t.Level);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string PlanTodosJSON(std::string_view plan) {
  std::vector<seedTodo> todos = parsePlanTodos(plan);
  return todos.empty() ? std::string() : planTodosJSON(todos);
}

std::string completedPlanTodosJSON(std::string_view seed) {
  auto doc = base::ParseJson(seed);
  // An item that is no object, a content that is no string, or a level outside int range empties
  // the whole result, so no completion card follows; absent or null fields keep their defaults.
  if (!doc || !doc->is_object()) return "";
  auto list = doc->find("todos");
  if (list == doc->end() || !list->is_array() || list->empty()) return "";
  std::vector<seedTodo> todos;
  for (const auto& item : *list) {
    if (!item.is_object()) return "";
    seedTodo t;
    t.Status = std::string(kCompleted);
    auto content = item.find("content");
    if (content != item.end() && !content->is_null()) {
      if (!content->is_string()) return "";
      t.Content = content->get<std::string>();
    }
    auto level = item.find("level");
    if (level != item.end() && !level->is_null()) {
      if (!level->is_number_integer()) return "";
      // Large unsigned values are checked before the signed read, which could otherwise wrap them.
      if (level->is_number_unsigned() && level->get<uint64_t>() > INT32_MAX) return "";
      int64_t n = level->get<int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) return "";
      t.Level = static_cast<int>(n);
    }
    todos.push_back(std::move(t));
  }
  return planTodosJSON(todos);
}

std::vector<event::Event> planTodoCard(std::string args, std::string_view output) {
  event::Event dispatch;
  dispatch.Kind = event::Kind::kToolDispatch;
  dispatch.Tool.ID = std::string(kPlanSeedID);
  dispatch.Tool.Name = std::string(kPlanSeedTool);
  dispatch.Tool.Args = std::move(args);
  dispatch.Tool.ReadOnly = true;
  // The result starts as a copy of the dispatch, so both events carry the same ID, tool name,
  // arguments and read-only flag.
  event::Event result = dispatch;
  result.Kind = event::Kind::kToolResult;
  result.Tool.Output = std::string(output);
  return {std::move(dispatch), std::move(result)};
}

std::string seedPlanTodos(event::Sink& sink, std::string_view plan) {
  std::string seed = PlanTodosJSON(plan);
  if (seed.empty()) return seed;
  for (const auto& e : planTodoCard(seed, kPlanSeededOutput)) sink.Emit(e);
  return seed;
}

void completePlanTodos(event::Sink& sink, std::string_view seed) {
  if (seed.empty()) return;
  std::string done = completedPlanTodosJSON(seed);
  if (done.empty()) return;
  for (const auto& e : planTodoCard(done, kPlanFinishedOutput)) sink.Emit(e);
}

}  // namespace tarnwick::control
