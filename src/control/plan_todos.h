// An approved plan as a layered to-do list: the plan's markdown list read into phases and
// sub-steps, shown to the user as a card of the to-do tool before the implementing run and
// again, all completed, after it. The cards are display only; no tool is called.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace tarnwick::control {

/// At most this many items are seeded from one plan.
inline constexpr size_t kMaxPlanTodos = 20;

inline constexpr std::string_view kPlanSeedID = "plan-seed";
inline constexpr std::string_view kPlanSeedTool = "todo_write";
inline constexpr std::string_view kPlanSeededOutput = "task list seeded from the approved plan";
inline constexpr std::string_view kPlanFinishedOutput = "approved plan finished";

/// One item of a seeded plan. Level 0 is a phase, 1 a sub-step.
struct seedTodo {
  std::string Content;
  std::string Status;  ///< "in_progress", "pending" or "completed"
  int Level = 0;
  bool operator==(const seedTodo&) const = default;
};

/// One list item of a plan line: its bare words and its level.
struct PlanListItem {
  std::string content;
  int level = 0;
  bool operator==(const PlanListItem&) const = default;
};

/// The list item a line holds: "- ", "* ", "+ " or "N." / "N)" markers, optionally after
/// "#" heading marks; tabs indent by 4. None for anything else.
std::optional<PlanListItem> listItem(std::string_view line);

/// The first kMaxPlanTodos list items of a plan; the first is in progress, the rest pending.
std::vector<seedTodo> parsePlanTodos(std::string_view plan);

/// {"todos":[{"content":...,"status":...,"level":...}]}, level left out when 0.
std::string planTodosJSON(const std::vector<seedTodo>& todos);

/// The plan's list as to-do JSON; empty when the plan has no list items.
std::string PlanTodosJSON(std::string_view plan);

/// The seed with every status "completed"; empty when it does not decode or lists nothing.
std::string completedPlanTodosJSON(std::string_view seed);

/// The tool dispatch and result events of one card of the plan's list.
std::vector<event::Event> planTodoCard(std::string args, std::string_view output);

/// Shows the plan as a to-do card (two events) and returns its seed JSON; a plan without
/// list items shows nothing and returns "".
std::string seedPlanTodos(event::Sink& sink, std::string_view plan);

/// Shows the seed again with every item completed; nothing for an empty or broken seed.
void completePlanTodos(event::Sink& sink, std::string_view seed);

}  // namespace tarnwick::control
