/*
 * Matches step texts against to-do items and compares items across lists. Texts are compared after
 * normalizeStepText, which folds full-width ASCII forms, removes all white space and lower-cases,
 * so "Run Tests" equals "runtests". matchTodoStep tries, in order, a 1-based index, an exact match
 * on content or active form, and a single containment of at least six code points. The identity
 * and overlap helpers serve the ledger's sign-off check.
 */
#include "evidence/todo.h"

#include <charconv>

#include "base/text.h"
#include "evidence/lower.h"

namespace tarnwick::evidence {

namespace {

constexpr std::string_view kCompleted = "completed";
// The shorter of two texts needs at least this many code points before containment counts.
constexpr size_t kMinContainedRunes = 6;

// Full-width forms U+FF01..U+FF5E sit 0xFEE0 above their ASCII counterparts.
constexpr char32_t kFullWidthFirst = 0xFF01;
constexpr char32_t kFullWidthLast = 0xFF5E;
constexpr char32_t kFullWidthOffset = 0xFEE0;

std::string mapFullWidth(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, size] = base::DecodeRune(text, i);
    if (r >= kFullWidthFirst && r <= kFullWidthLast) r -= kFullWidthOffset;
    base::AppendRune(out, r);
    i += size;
  }
  return out;
}

std::string withoutSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Fields splits at runs of white space, so joining the fields drops all of it.
  for (std::string_view field : base::Fields(text)) out.append(field);
  return out;
}

bool isCompleted(std::string_view status) { return todoStatus(status) == kCompleted; }

TodoStepMatch matchOf(const TodoItem& item, size_t index) {
  return TodoStepMatch{true, static_cast<int64_t>(index + 1), item.Content, item.Status,
                       item.ActiveForm};
}

}  // namespace

std::string todoStatus(std::string_view status) {
  std::string_view trimmed = base::TrimSpace(status);
  // A blank status reads as "pending", so only an explicit "completed" finishes an item.
  return trimmed.empty() ? std::string("pending") : std::string(trimmed);
}

std::vector<TodoItem> normalizeTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoItem> out;
  out.reserve(todos.size());
  for (const TodoItem& t : todos) {
    // Level is copied unchanged; only the three texts are trimmed.
    out.push_back(TodoItem{std::string(base::TrimSpace(t.Content)),
                           std::string(base::TrimSpace(t.Status)),
                           std::string(base::TrimSpace(t.ActiveForm)), t.Level});
  }
  return out;
}

std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoStepMatch> out;
  for (size_t i = 0; i < todos.size(); ++i) {
    std::string status = todoStatus(todos[i].Status);
    if (status == kCompleted) continue;
    TodoStepMatch m = matchOf(todos[i], i);
    // The reported status is the trimmed one, or "pending" for blank.
    m.Status = std::move(status);
    out.push_back(std::move(m));
  }
  return out;
}

std::string normalizeStepText(std::string_view text) {
  // Folded before lower-casing, so full-width letters are lower-cased too.
  return unicodeLower(withoutSpace(mapFullWidth(text)));
}

// Accepts "3", "3.", "+3" and "-2"; "step3" is no index. matchTodoStep passes text whose white
// space is already gone.
std::optional<int64_t> parseStepIndex(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.ends_with('.')) s.remove_suffix(1);
  s = base::TrimSpace(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars would accept a second sign; the digits are checked first.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  // The negative range reaches one further, so "-9223372036854775808" is INT64_MIN.
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

bool sameStepText(std::string_view a, std::string_view b) {
  std::string na = normalizeStepText(a);
  // A text that normalises to empty never equals anything, itself included.
  return !na.empty() && na == normalizeStepText(b);
}

bool stepTextContains(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  std::string_view shorter = a.size() <= b.size() ? a : b;
  std::string_view longer = a.size() <= b.size() ? b : a;
  // A longer byte text can still hold fewer code points, so count both.
  if (std::min(base::RuneCount(a), base::RuneCount(b)) < kMinContainedRunes) return false;
  return longer.find(shorter) != std::string_view::npos;
}

bool textOverlaps(std::string_view a, std::string_view b) {
  return stepTextContains(normalizeStepText(a), normalizeStepText(b));
}

bool sameTodoIdentity(const TodoItem& a, const TodoItem& b) {
  return sameStepText(a.Content, b.Content) || sameStepText(a.ActiveForm, b.ActiveForm);
}

bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& match) {
  return sameStepText(item.Content, match.Content) ||
         sameStepText(item.ActiveForm, match.ActiveForm);
}

bool todoContentRelates(const TodoItem& item, const TodoStepMatch& match) {
  return textOverlaps(item.Content, match.Content) ||
         textOverlaps(item.ActiveForm, match.ActiveForm);
}

bool previousTodoCompleted(int64_t position, const TodoItem& proposed,
                           const std::vector<TodoItem>& previous) {
  auto completedSame = [&](const TodoItem& prev) {
    return isCompleted(prev.Status) && sameTodoIdentity(proposed, prev);
  };
  if (position >= 1 && static_cast<uint64_t>(position) <= previous.size() &&
      completedSame(previous[static_cast<size_t>(position - 1)])) {
    return true;
  }
  for (const TodoItem& prev : previous) {
    if (completedSame(prev)) return true;
  }
  return false;
}

TodoStepMatch MatchStep(std::string_view step, const std::vector<TodoItem>& todos) {
  return matchTodoStep(step, todos);
}

TodoStepMatch matchTodoStep(std::string_view step, const std::vector<TodoItem>& todos) {
  std::string norm = normalizeStepText(step);
  // An in-range index wins over any text; "0" or an index past the end falls through to text
  // matching.
  if (auto n = parseStepIndex(norm); n && *n >= 1 && static_cast<uint64_t>(*n) <= todos.size()) {
    size_t i = static_cast<size_t>(*n - 1);
    return matchOf(todos[i], i);
  }
  // A blank step skips the exact pass, and stepTextContains refuses empty text.
  if (!norm.empty()) {
    for (size_t i = 0; i < todos.size(); ++i) {
      if (norm == normalizeStepText(todos[i].Content) ||
          norm == normalizeStepText(todos[i].ActiveForm)) {
        return matchOf(todos[i], i);
      }
    }
  }
  std::optional<size_t> candidate;
  for (size_t i = 0; i < todos.size(); ++i) {
    // Containment works either way round: the step inside an item's text or an item's text inside
    // the step.
    if (!stepTextContains(norm, normalizeStepText(todos[i].Content)) &&
        !stepTextContains(norm, normalizeStepText(todos[i].ActiveForm))) {
      continue;
    }
    // A second containing item makes the step ambiguous, answered as not found.
    if (candidate) return TodoStepMatch{};  // ambiguous
    candidate = i;
  }
  return candidate ? matchOf(todos[*candidate], *candidate) : TodoStepMatch{};
}

}  // namespace tarnwick::evidence
