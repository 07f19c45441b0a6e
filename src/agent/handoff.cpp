/*
 * Pulls the user's task out of an executor handoff, returning the untouched input whenever the
 * text lacks the handoff shape or its task section is blank.
 */
#include "agent/handoff.h"

#include "base/text.h"

namespace tarnwick::agent {

std::string HandoffTask(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.starts_with("# tarnwick executor handoff")) return std::string(text);
  constexpr std::string_view kTaskStart = "Original task:\n";
  size_t start = trimmed.find(kTaskStart);
  if (start == std::string_view::npos) return std::string(text);
  // When no planner section follows, the task runs to the end of the trimmed text.
  std::string_view rest = trimmed.substr(start + kTaskStart.size());
  if (size_t end = rest.find("\n\nPlanner output:"); end != std::string_view::npos) {
    rest = rest.substr(0, end);
  }
  std::string_view task = base::TrimSpace(rest);
  return task.empty() ? std::string(text) : std::string(task);
}

}  // namespace tarnwick::agent
