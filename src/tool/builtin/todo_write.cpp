// todo_write: validates the model's complete task list and refuses completions that no
// complete_step of this turn signed off. It stores nothing: the agent adopts a list that
// passed.
#include <fmt/format.h>

#include "base/text.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/shell.h"

namespace tarnwick::tool::builtin {
namespace {

// This is the text handed to the model. What Execute enforces is only the checks in checkTodos and
// the ledger sign-off test.
constexpr std::string_view kTodoWriteDescription =
    "Record and update a structured task list for the current work. Send the COMPLETE list "
    "every call — it replaces the previous one. Use it to plan multi-step work and show "
    "progress: keep exactly one item in_progress at a time, and flip an item to completed the "
    "moment it's done (don't batch completions). Skip it for trivial single-step tasks. The "
    "list is two-level: a `level` 0 item is a PHASE (a milestone) and the `level` 1 items after "
    "it are its concrete sub-steps; omit `level` (0) for a flat list. Each item has `content` "
    "(imperative, e.g. \"Add the parser\"), `status` (pending|in_progress|completed), "
    "`activeForm` (present-continuous shown while in progress, e.g. \"Adding the parser\"), and "
    "optional `level` (0 phase | 1 sub-step).";

// checkTodos repeats the level and status checks itself rather than relying on this schema.
constexpr std::string_view kTodoWriteSchema = R"json({
  "type": "object",
  "properties": {
    "todos": {
      "type": "array",
      "description": "The complete task list, in order. Replaces any previous list.",
      "items": {
        "type": "object",
        "properties": {
          "content": {
            "type": "string",
            "description": "Imperative description of the task."
          },
          "status": {
            "type": "string",
            "enum": [
              "pending",
              "in_progress",
              "completed"
            ],
            "description": "Task state. Keep at most one in_progress."
          },
          "activeForm": {
            "type": "string",
            "description": "Present-continuous form shown while the task is in progress (e.g. \"Running tests\")."
          },
          "level": {
            "type": "integer",
            "enum": [
              0,
              1
            ],
            "description": "Nesting level: 0 = phase/milestone, 1 = a sub-step of the phase above it. Omit for a flat list."
          }
        },
        "required": [
          "content",
          "status"
        ]
      }
    }
  },
  "required": [
    "todos"
  ]
})json";

// Appended to both refusal messages so the model learns the order that passes: complete_step
// first, then the whole list again.
constexpr std::string_view kSignOffFirst =
    "; sign each finished item off with complete_step first, then re-send this todo_write";

// Per-status tallies for the success message.
struct Counts {
  int64_t completed = 0;
  int64_t inProgress = 0;
  int64_t pending = 0;
};

std::expected<std::vector<evidence::TodoItem>, base::Error> decodeTodos(std::string_view args) {
  ArgReader r(args);
  if (r.Err()) return base::Fail(invalidArgs(r.Err()));
  const nlohmann::json* raw = r.Raw("todos");
  if (!raw) return std::vector<evidence::TodoItem>{};
  auto items = evidence::DecodeTodoItems(*raw);
  if (!items) {
    r.Mismatch("todos", *raw, "[]builtin.todoItem");
    return base::Fail(invalidArgs(r.Err()));
  }
  return std::move(*items);
}

std::expected<Counts, base::Error> checkTodos(const std::vector<evidence::TodoItem>& items) {
  Counts n;
  for (size_t i = 0; i < items.size(); ++i) {
    const evidence::TodoItem& it = items[i];
    if (it.Content.empty()) {
      return base::Fail(base::NewError(fmt::format("todo {}: content is required", i + 1)));
    }
    if (it.Level != 0 && it.Level != 1) {
      return base::Fail(base::NewError(
          fmt::format("todo {}: invalid level {} (want 0 phase | 1 sub-step)", i + 1, it.Level)));
    }
    if (it.Status == "completed") {
      ++n.completed;
    } else if (it.Status == "in_progress") {
      ++n.inProgress;
    } else if (it.Status.empty() || it.Status == "pending") {
      ++n.pending;
    } else {
      return base::Fail(base::NewError(
          fmt::format("todo {}: invalid status {} (want pending|in_progress|completed)", i + 1,
                      base::GoQuote(it.Status))));
    }
  }
  return n;
}

/// Refuses items newly marked completed that no complete_step of this turn signed off.
base::Error verifyTodoCompletionTransitions(const base::Context& ctx,
                                            const std::vector<evidence::TodoItem>& items) {
  // With no ledger in the context, no sign-off check is made and any completion passes.
  evidence::Ledger ledger = evidence::FromContext(ctx);
  if (!ledger) return {};
  // The ledger decides which completed items are new and unsigned. When it reports that it could
  // not check, the list is accepted rather than refused.
  auto [unverified, checked] = ledger.UnverifiedCompletedTodos(items);
  if (!checked || unverified.empty()) return {};
  // A single offender is named by index and quoted content. Several are only counted, which keeps
  // the message short.
  if (unverified.size() == 1) {
    return base::NewError(fmt::format(
        "todo {} {} is newly completed but has no matching successful complete_step receipt in "
        "this turn{}",
        unverified[0].Index, base::GoQuote(unverified[0].Content), kSignOffFirst));
  }
  return base::NewError(fmt::format(
      "{} todos are newly completed but have no matching successful complete_step receipts in "
      "this turn{}",
      unverified.size(), kSignOffFirst));
}

class TodoWriteTool final : public Tool {
 public:
  std::string Description() const override { return std::string(kTodoWriteDescription); }
  std::string Name() const override { return "todo_write"; }
  // Read-only because Execute writes nothing. The only state it consults is the ledger in the
  // context.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kTodoWriteSchema); }

  // Shape and values are checked before the ledger, so a malformed list is refused for its own
  // errors and the sign-off test sees only well-formed items.
  Result Execute(const base::Context& ctx, std::string_view args) override {
    auto items = decodeTodos(args);
    if (!items) return {"", items.error()};
    auto counts = checkTodos(*items);
    if (!counts) return {"", counts.error()};
    if (base::Error err = verifyTodoCompletionTransitions(ctx, *items)) return {"", err};
    return {fmt::format("Todos updated: {} total — {} completed, {} in progress, {} pending.",
                        items->size(), counts->completed, counts->inProgress, counts->pending),
            {}};
  }
};

}  // namespace

// Each call makes a fresh tool. It holds no state, so instances are interchangeable.
std::shared_ptr<Tool> NewTodoWrite() { return std::make_shared<TodoWriteTool>(); }

}  // namespace tarnwick::tool::builtin
