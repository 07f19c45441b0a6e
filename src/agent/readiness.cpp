// The readiness verdict on a final answer, read off the turn's evidence ledger.
#include "agent/readiness.h"

#include <fmt/format.h>

#include <tuple>

#include "agent/agent.h"
#include "base/text.h"

namespace tarnwick::agent {

std::string finalReadinessIncompleteTodos(const std::vector<evidence::TodoStepMatch>& items) {
  std::string out = "latest successful todo_write still has incomplete items: ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    std::string_view content = base::TrimSpace(items[i].Content);
    std::string name =
        content.empty() ? fmt::format("todo {}", items[i].Index) : std::string(content);
    out += fmt::format("{}: {}", name, evidence::todoStatus(items[i].Status));
  }
  return out;
}

std::string finalReadinessCheckSource(const instruction::VerifyCheck& check) {
  std::string source(base::TrimSpace(check.SourcePath));
  if (source.empty()) source = "project memory";
  if (check.Line > 0) return fmt::format("{}:{}", source, check.Line);
  return source;
}

void Agent::wireTodoAndReadiness() {
  // The agent owns these functions, so they never outlive the pointer they hold.
  readinessCheck_ = [this] { return readinessVerdict(); };
  advanceCanonicalTodo_ = [this](std::string_view step) { advanceCanonicalTodo(step); };
  rebuildTodoState_ = [this](const std::vector<provider::Message>& messages) {
    rebuildTodoState(messages);
  };
}

ReadinessVerdict Agent::readinessVerdict() const {
  ReadinessVerdict v;
  if (!evidence_) return v;
  std::vector<std::string> problems;

  // Unfinished to-dos; plan mode is exploration, so its lists are not held against it.
  if (!planMode_.load()) {
    auto [items, found] = evidence_.IncompleteLatestTodos();
    // A turn without a list of its own is held to the canonical list once it did
    // anything at all, so a list left unfinished by an earlier turn still counts.
    if (!found && evidence_.HasAnySuccessfulReceipt()) {
      std::tie(items, found) = incompleteCanonicalTodos();
    }
    if (found && !items.empty()) {
      v.Applies = true;
      v.IncompleteTodos = static_cast<int64_t>(items.size());
      problems.push_back(finalReadinessIncompleteTodos(items));
    }
  }

  auto [writer, wrote] = evidence_.LatestSuccessfulWriterIndex();
  if (wrote) {
    if (projectChecks_.empty() && !evidence_.HasSuccessfulTodoWrite() && problems.empty()) {
      return ReadinessVerdict{};
    }
    v.Applies = true;
    for (const auto& check : projectChecks_) {
      std::string_view command = base::TrimSpace(check.Command);
      if (command.empty() || evidence_.HasSuccessfulCommandAfter(command, writer)) continue;
      ++v.MissingProjectChecks;
      problems.push_back(fmt::format("run {} from {} after the latest write",
                                     base::GoQuote(command), finalReadinessCheckSource(check)));
    }
  }

  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) v.Failure += "; ";
    v.Failure += problems[i];
  }
  return v;
}

}  // namespace tarnwick::agent
