// The final readiness audit: before an answer without tool calls is accepted, the latest
// task list must have no unfinished items and, after the latest file write, every
// verification command that the project's instruction documents require must have run
// successfully. The verdict itself is Agent::readinessVerdict (readiness.cpp), which New
// installs as the loop's readiness check; these are the texts it is made of.
#pragma once

#include <string>
#include <vector>

#include "evidence/todo.h"
#include "instruction/verify_check.h"

namespace tarnwick::agent {

/// "latest successful todo_write still has incomplete items: " and one "content: status"
/// entry per item ("todo N" for an item without content), joined by ", ".
std::string finalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items);

/// Where a verification command comes from: its source path trimmed ("project memory"
/// when there is none), with ":line" when the line is known.
std::string finalReadinessCheckSource(const instruction::VerifyCheck& check);

}  // namespace tarnwick::agent
