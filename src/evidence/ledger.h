// The evidence ledger: the host's own record of what the tools really did during the
// current user turn, one Receipt per executed tool call, and the questions that the
// readiness audit and the complete_step / todo_write tools ask of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "evidence/todo.h"
#include "provider/message.h"

namespace tarnwick::evidence {

/// One executed tool call and the facts the host read off its arguments. Paths are
/// normalised (normalizePath) once recorded.
struct Receipt {
  std::string ToolName;
  std::string Args;  // the call's JSON arguments
  bool Success = false;
  std::string Command;                    // "bash": its "command", trimmed
  std::string Step;                       // "complete_step": its "step", trimmed
  std::optional<TodoStepMatch> TodoStep;  // the item a successful step signed off
  std::vector<std::string> Paths;
  bool Read = false;
  bool Write = false;
  std::vector<TodoItem> Todos;  // "todo_write": the list written, normalised
  bool operator==(const Receipt&) const = default;
};

/// Builds the receipt of one call without recording it. Arguments that are not a JSON
/// object give a receipt without command, step, to-do list or paths; the read and write
/// flags are decided from the tool name (and readOnly) all the same.
Receipt ReceiptFromToolCall(std::string_view toolName, std::string_view args, bool success,
                            bool readOnly);

/// The ledger of one agent, shared by every tool call of that agent. A cheap handle:
/// copies share the same receipts. A default-constructed Ledger is the missing ledger:
/// every query answers as on an empty ledger and Record/Reset do nothing.
///
/// Thread-safe: the read-only calls of one answer record and query concurrently. Each
/// operation holds the lock for its whole scan; inputs are normalised before it is taken.
/// Receipt indexes (positions in recording order) stay valid until the next Reset.
class Ledger {
 public:
  Ledger() = default;

  /// False for the missing ledger.
  explicit operator bool() const { return state_ != nullptr; }

  /// Normalises the receipt and appends it. A successful "complete_step" with a step and
  /// no TodoStep gets the item its step matches in the latest accepted to-do list.
  void Record(Receipt receipt) const;
  /// Forgets every receipt.
  void Reset() const;

  bool HasSuccessfulCommand(std::string_view command) const;
  bool HasFailedCommand(std::string_view command) const;
  /// As HasSuccessfulCommand over the receipts after the given index.
  bool HasSuccessfulCommandAfter(std::string_view command, int64_t index) const;
  /// Commands of successful bash receipts, newest first, at most limit, repeats kept.
  std::vector<std::string> SuccessfulCommands(int64_t limit) const;
  /// Distinct paths of successful receipts (writers only, or readers and writers),
  /// newest receipt first, each receipt's paths in stored order, at most limit.
  std::vector<std::string> TouchedPaths(int64_t limit, bool writesOnly) const;
  /// Every path, with "/" separators, occurs in the lower-cased command (with "\" as "/")
  /// of some successful bash receipt.
  bool HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const;
  bool HasSuccessfulWrite(const std::vector<std::string>& paths) const;
  bool HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const;
  bool HasAnySuccessfulReceipt() const;
  bool HasSuccessfulTodoWrite() const;
  /// Index of the newest successful write naming one of the paths: (index, true);
  /// (-1, false) when none; (0, false) for blank paths or the missing ledger.
  std::pair<int64_t, bool> LatestSuccessfulWriteIndex(const std::vector<std::string>& paths) const;
  /// Index of the newest successful write: (index, true); (-1, false) when none;
  /// (0, false) for the missing ledger.
  std::pair<int64_t, bool> LatestSuccessfulWriterIndex() const;
  /// The unfinished items of the latest accepted to-do list and true; ({}, false)
  /// without one.
  std::pair<std::vector<TodoStepMatch>, bool> IncompleteLatestTodos() const;
  /// A copy of the latest accepted to-do list and true; ({}, false) without one.
  std::pair<std::vector<TodoItem>, bool> LatestTodos() const;
  /// MatchStep of the trimmed step against the latest accepted list and true (the match
  /// may be not found); ({}, false) for a blank step or without a list.
  std::pair<TodoStepMatch, bool> MatchLatestTodoStep(std::string_view step) const;
  /// The items of a proposed list that are newly marked completed without a sign-off by
  /// a successful complete_step in this turn, and true; ({}, false) when no list was
  /// accepted in this turn (nothing is checked then).
  std::pair<std::vector<TodoStepMatch>, bool> UnverifiedCompletedTodos(
      const std::vector<TodoItem>& proposed) const;

  /// Number of receipts recorded since the last Reset.
  size_t Size() const;
  /// A copy of the receipts, oldest first.
  std::vector<Receipt> Receipts() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<Receipt> receipts;
  };
  explicit Ledger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Ledger NewLedger();

  bool anyCommand(std::string_view command, bool success, size_t from) const;
  bool hasSuccessfulPaths(const std::vector<std::string>& paths, bool writesOnly) const;

  std::shared_ptr<State> state_;
};

/// An empty ledger.
Ledger NewLedger();

/// A derived context that carries the ledger.
base::Context WithLedger(const base::Context& ctx, Ledger ledger);
/// The ledger the context carries; the missing ledger when it carries none.
Ledger FromContext(const base::Context& ctx);

/// A derived context that carries a snapshot of the session's messages.
base::Context WithSessionMessages(const base::Context& ctx,
                                  std::vector<provider::Message> messages);
/// The snapshot the context carries, or nullptr. The list lives as long as any context
/// derived from the one that carries it.
const std::vector<provider::Message>* SessionMessagesFromContext(const base::Context& ctx);

/// The ids of tool calls whose result message ("tool" role, non-empty call id) begins
/// with "error:" or "blocked:".
std::unordered_set<std::string> failedSessionCallIDs(
    const std::vector<provider::Message>& messages);

/// True when every non-blank path is named by a tool call of the conversation whose
/// result did not fail (a call without a result counts), rebuilt as a receipt with
/// success true and read-only false: a writer, or with writesOnly false also a reader.
bool PathsProvenInSession(const std::vector<provider::Message>& messages,
                          const std::vector<std::string>& paths, bool writesOnly);

}  // namespace tarnwick::evidence
