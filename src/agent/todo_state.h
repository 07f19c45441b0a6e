// The agent's canonical to-do list: its own copy of the model's task list, replaced by
// every successful todo_write, advanced by every successful complete_step, and rebuilt
// from the conversation when a conversation is loaded or switched. The Agent operations
// live in todo_state.cpp; these are the value functions they are made of.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "evidence/todo.h"
#include "provider/message.h"

namespace tarnwick::agent {

/// The id of the tool events that show a list advanced by the host itself.
inline constexpr std::string_view kHostAdvanceID = "host-advance";
/// The result text of those events.
inline constexpr std::string_view kHostAdvanceOutput = "task list advanced by complete_step";

/// Moves the first pending item (an empty status counts) to "in_progress", unless some
/// item is in progress already. At most one item changes.
void promoteNextPendingTodo(std::vector<evidence::TodoItem>& todos);

/// The ids of tool calls whose result failed or was refused ("error:" or "blocked:").
std::unordered_set<std::string> failedToolCallIDs(const std::vector<provider::Message>& messages);

/// The canonical list a conversation leaves behind: its latest non-empty todo_write list
/// (failed calls passed over), with the later successful complete_step sign-offs replayed
/// onto it. Empty when the conversation never wrote a list.
std::vector<evidence::TodoItem> todoStateFromMessages(
    const std::vector<provider::Message>& messages);

}  // namespace tarnwick::agent
