// Recognising the executor handoff text that the planner/executor coordinator sends,
// so that listings show the task a user asked for rather than the whole handoff.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::agent {

/// The title line that opens every executor handoff text.
inline constexpr std::string_view kHandoffTitle = "tarnwick executor handoff";

/// The task section of a handoff text (after "Original task:\n", up to
/// "\n\nPlanner output:", trimmed); the text unchanged when it is not a handoff or the
/// task section is blank.
std::string HandoffTask(std::string_view text);

}  // namespace tarnwick::agent
