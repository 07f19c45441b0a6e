// The model's two-level to-do list and the pure functions that read it: which items are
// unfinished, which item a step text names, and when two items are the same item.
// Everything here works on values; nothing is locked or stored.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::evidence {

/// One entry of a to-do list. JSON keys: "content", "status", "activeForm" (left out when
/// empty), "level" (left out when 0). Status is "pending", "in_progress" or "completed";
/// an empty status counts as "pending". Level is 0 for a phase, 1 for a sub-step.
struct TodoItem {
  std::string Content;
  std::string Status;
  std::string ActiveForm;
  int64_t Level = 0;
  bool operator==(const TodoItem&) const = default;
};

/// An item resolved from a step text, or reported as unfinished or unverified. Index is
/// the 1-based position in the list. A match that was not found is all zero and empty.
struct TodoStepMatch {
  bool Found = false;
  int64_t Index = 0;
  std::string Content;
  std::string Status;
  std::string ActiveForm;
  bool operator==(const TodoStepMatch&) const = default;
};

/// The status trimmed of white space, or "pending" when that is empty. Comparisons of
/// statuses are exact and case-sensitive.
std::string todoStatus(std::string_view status);

/// Trims Content, Status and ActiveForm of every item; keeps every item (even a blank
/// one), its order and its level.
std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& todos);

/// The items whose status is not "completed", in list order, each Found with its 1-based
/// Index, its Content and ActiveForm, and its status by todoStatus.
std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos);

/// Resolves a step text against a list: by number (1 to the list's length), else the
/// first item whose content or active form is the same text, else the single item whose
/// text contains the step or is contained in it (two or more candidates: ambiguous, no
/// match). The match carries the item's fields as they stand.
TodoStepMatch MatchStep(std::string_view step, const std::vector<TodoItem>& todos);
TodoStepMatch matchTodoStep(std::string_view step, const std::vector<TodoItem>& todos);

/// Full-width forms U+FF01..U+FF5E mapped to ASCII, all white space removed, lower-cased.
/// Invalid UTF-8 bytes become U+FFFD.
std::string normalizeStepText(std::string_view text);

/// Reads a step number: trimmed, one trailing "." removed, trimmed again, then a decimal
/// 64-bit integer with an optional sign. nullopt when the text is no step number.
std::optional<int64_t> parseStepIndex(std::string_view text);

/// The normalised first text is not empty and equals the normalised second.
bool sameStepText(std::string_view a, std::string_view b);

/// Both texts non-empty, the shorter has at least 6 code points, and one contains the
/// other. The texts are taken as they stand.
bool stepTextContains(std::string_view a, std::string_view b);

/// stepTextContains of the normalised texts.
bool textOverlaps(std::string_view a, std::string_view b);

/// Same content text, or else same active form text.
bool sameTodoIdentity(const TodoItem& a, const TodoItem& b);
bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& match);

/// Content texts overlap, or else active form texts overlap.
bool todoContentRelates(const TodoItem& item, const TodoStepMatch& match);

/// True when the previous list holds a completed item with the same identity as the
/// proposed one. The item at the same 1-based position is looked at first.
bool previousTodoCompleted(int64_t position, const TodoItem& proposed,
                           const std::vector<TodoItem>& previous);

/// Decodes a JSON value as a list of TodoItem the way a strict typed decoder would:
/// null gives an empty list, null elements give empty items, keys match their field
/// case-insensitively (an exact key wins), unknown keys are ignored. A value of any other
/// shape, or a field of the wrong type, gives nullopt.
std::optional<std::vector<TodoItem>> DecodeTodoItems(const nlohmann::json& value);

/// The JSON array of the items: keys in field order, empty activeForm and zero level left
/// out, HTML-safe string escaping.
std::string EncodeTodoItems(const std::vector<TodoItem>& todos);

/// The arguments of a todo_write call holding the list: {"todos":[...]}.
std::string TodoWriteArguments(const std::vector<TodoItem>& todos);

}  // namespace tarnwick::evidence
