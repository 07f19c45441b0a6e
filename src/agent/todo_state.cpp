// The canonical to-do list of the agent and the host's own sign-offs of its steps.
#include "agent/todo_state.h"

#include "agent/agent.h"
#include "base/text.h"
#include "evidence/ledger.h"

namespace tarnwick::agent {

namespace {

constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kInProgress = "in_progress";
constexpr std::string_view kPending = "pending";

// Signs off the item the step names, when it names one that is not completed yet, and
// promotes the next pending item. True when the list changed.
bool signOff(std::vector<evidence::TodoItem>& todos, std::string_view step) {
  // MatchStep's Index is 1-based. An item already completed is left alone, so repeating a sign-off
  // changes nothing and reports false.
  evidence::TodoStepMatch m = evidence::MatchStep(step, todos);
  if (!m.Found) return false;
  auto& item = todos[static_cast<size_t>(m.Index - 1)];
  if (base::TrimSpace(item.Status) == kCompleted) return false;
  item.Status = std::string(kCompleted);
  promoteNextPendingTodo(todos);
  return true;
}

}  // namespace

void promoteNextPendingTodo(std::vector<evidence::TodoItem>& todos) {
  for (const auto& item : todos) {
    if (evidence::todoStatus(item.Status) == kInProgress) return;
  }
  for (auto& item : todos) {
    if (evidence::todoStatus(item.Status) == kPending) {
      item.Status = std::string(kInProgress);
      return;
    }
  }
}

std::unordered_set<std::string> failedToolCallIDs(const std::vector<provider::Message>& messages) {
  return evidence::failedSessionCallIDs(messages);
}

std::vector<evidence::TodoItem> todoStateFromMessages(
    const std::vector<provider::Message>& messages) {
  // Results that failed or were refused disqualify their calls from both passes below.
  const auto failed = failedToolCallIDs(messages);
  auto ok = [&](const provider::ToolCall& c, std::string_view name) {
    return c.Name == name && !failed.contains(c.ID);
  };

  std::vector<evidence::TodoItem> todos;
  size_t from = messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const auto& c : messages[i].ToolCalls) {
      if (!ok(c, "todo_write")) continue;
      auto r = evidence::ReceiptFromToolCall("todo_write", c.Arguments, true, true);
      // An empty list is passed over, so it never clears an earlier one.
      if (r.Todos.empty()) continue;
      todos = std::move(r.Todos);
      from = i;
    }
  }
  if (todos.empty()) return todos;

  // The sign-offs of the list's own message count too: a model may write the list and
  // sign off a step in one answer.
  for (size_t i = from; i < messages.size(); ++i) {
    for (const auto& c : messages[i].ToolCalls) {
      if (!ok(c, "complete_step")) continue;
      auto r = evidence::ReceiptFromToolCall("complete_step", c.Arguments, true, true);
      // Sign-offs naming no item, or a completed one, change nothing here.
      signOff(todos, r.Step);
    }
  }
  return todos;
}


void Agent::setTodoState(std::vector<evidence::TodoItem> todos) {
  std::lock_guard lock(todoMu_);
  todoState_ = std::move(todos);
}

std::pair<std::vector<evidence::TodoStepMatch>, bool> Agent::incompleteCanonicalTodos() const {
  std::lock_guard lock(todoMu_);
  // The flag tells no list apart from a list with nothing left to do; both give no incomplete
  // items.
  if (todoState_.empty()) return {{}, false};
  return {evidence::IncompleteTodos(todoState_), true};
}

void Agent::advanceCanonicalTodo(std::string_view step) {
  // The list is copied under the lock so the ledger record and the events happen without holding
  // it.
  std::vector<evidence::TodoItem> advanced;
  {
    std::lock_guard lock(todoMu_);
    if (todoState_.empty() || !signOff(todoState_, step)) return;
    advanced = todoState_;
  }
  recordTodoState(advanced);
  emitTodoState(advanced);
}

void Agent::recordTodoState(const std::vector<evidence::TodoItem>& todos) const {
  // With no evidence ledger, the advance is only shown, not recorded.
  if (!evidence_) return;
  evidence_.Record(evidence::ReceiptFromToolCall(
      "todo_write", evidence::TodoWriteArguments(todos), true, true));
}

void Agent::emitTodoState(const std::vector<evidence::TodoItem>& todos) const {
  event::Event e;
  e.Kind = event::Kind::kToolDispatch;
  e.Tool.ID = std::string(kHostAdvanceID);
  e.Tool.Name = "todo_write";
  e.Tool.Args = evidence::TodoWriteArguments(todos);
  e.Tool.ReadOnly = true;
  emit(e);
  e.Kind = event::Kind::kToolResult;
  e.Tool.Output = std::string(kHostAdvanceOutput);
  emit(std::move(e));
}

void Agent::rebuildTodoState(const std::vector<provider::Message>& messages) {
  setTodoState(todoStateFromMessages(messages));
}

}  // namespace tarnwick::agent
