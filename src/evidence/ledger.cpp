#include "evidence/ledger.h"

#include <algorithm>

#include "base/text.h"
#include "evidence/command.h"
#include "evidence/lower.h"
#include "evidence/path.h"

namespace tarnwick::evidence {

namespace {

using PathSet = std::unordered_set<std::string>;
using Lock = std::lock_guard<std::mutex>;

// Compared exactly, case included, against Receipt::ToolName.
constexpr std::string_view kBash = "bash";
constexpr std::string_view kCompleteStep = "complete_step";
constexpr std::string_view kTodoWrite = "todo_write";

// Blank paths are dropped by normalizePaths, so an all-blank input gives an empty set, which
// callers answer with false.
PathSet pathSet(const std::vector<std::string>& paths) {
  std::vector<std::string> normalised = normalizePaths(paths);
  return PathSet(normalised.begin(), normalised.end());
}

// The latest accepted to-do list: the newest successful todo_write receipt.
const Receipt* latestTodoWrite(const std::vector<Receipt>& receipts) {
  for (auto it = receipts.rbegin(); it != receipts.rend(); ++it) {
    if (it->Success && it->ToolName == kTodoWrite) return &*it;
  }
  return nullptr;
}

// Lets a Windows key such as "src\main.cpp" be found by substring search in a command written with
// "/".
std::string slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// What UnverifiedCompletedTodos needs of a successful complete_step receipt.
struct SignOff {
  std::string Step;
  std::optional<TodoStepMatch> TodoStep;
};

// A recorded match that names the same item by normalised content or active form signs it off
// wherever it now sits. A recorded match with no text overlap of at least six code points is
// refused outright. Otherwise, and when nothing was recorded, the step text is matched again
// against the proposed list and must land on this item's 1-based position.
bool signsOff(const SignOff& s, const TodoItem& item, int64_t position,
              const std::vector<TodoItem>& proposed) {
  if (s.TodoStep && s.TodoStep->Found) {
    if (sameTodoMatch(item, *s.TodoStep)) return true;
    if (!todoContentRelates(item, *s.TodoStep)) return false;
  }
  // For example, step "2" re-matched against a proposed list of three items gives Index 2, so it
  // signs off only the second proposed item.
  TodoStepMatch m = MatchStep(s.Step, proposed);
  return m.Found && m.Index == position;
}

}  // namespace

Ledger NewLedger() { return Ledger(std::make_shared<Ledger::State>()); }

void Ledger::Record(Receipt receipt) const {
  // The missing ledger records nothing.
  if (!state_) return;
  // Normalised before locking, so every stored receipt is compared by key without further work.
  receipt.Command = std::string(base::TrimSpace(receipt.Command));
  receipt.Step = std::string(base::TrimSpace(receipt.Step));
  receipt.Paths = normalizePaths(receipt.Paths);
  receipt.Todos = normalizeTodos(receipt.Todos);
  Lock lock(state_->mu);
  if (receipt.Success && receipt.ToolName == kCompleteStep && !receipt.Step.empty() &&
      !receipt.TodoStep) {
    if (const Receipt* todo = latestTodoWrite(state_->receipts)) {
      TodoStepMatch m = MatchStep(receipt.Step, todo->Todos);
      if (m.Found) receipt.TodoStep = std::move(m);
    }
  }
  state_->receipts.push_back(std::move(receipt));
}

void Ledger::Reset() const {
  if (!state_) return;
  Lock lock(state_->mu);
  // Swapping with an empty vector frees the storage as well as the elements.
  std::vector<Receipt>().swap(state_->receipts);
}

size_t Ledger::Size() const {
  if (!state_) return 0;
  Lock lock(state_->mu);
  return state_->receipts.size();
}

std::vector<Receipt> Ledger::Receipts() const {
  if (!state_) return {};
  Lock lock(state_->mu);
  return state_->receipts;
}

bool Ledger::anyCommand(std::string_view command, bool success, size_t from) const {
  std::string_view want = base::TrimSpace(command);
  if (!state_ || want.empty()) return false;
  // Tokenised once, outside the lock, and reused for every receipt.
  const RequiredCommand required(want);
  Lock lock(state_->mu);
  const std::vector<Receipt>& rs = state_->receipts;
  // A from at or past the end scans nothing and gives false.
  for (size_t i = from; i < rs.size(); ++i) {
    // Success must equal the flag exactly, so failed runs count only for HasFailedCommand.
    if (rs[i].ToolName == kBash && rs[i].Success == success && required.MatchedBy(rs[i].Command)) {
      return true;
    }
  }
  return false;
}

bool Ledger::HasSuccessfulCommand(std::string_view command) const {
  return anyCommand(command, true, 0);
}

bool Ledger::HasFailedCommand(std::string_view command) const {
  return anyCommand(command, false, 0);
}

bool Ledger::HasSuccessfulCommandAfter(std::string_view command, int64_t index) const {
  // Index -1 (the not-found answer of the index queries) scans from receipt 0, and so does any
  // negative index; index 3 scans receipt 4 onward.
  size_t from = index < 0 ? 0 : static_cast<size_t>(index) + 1;
  return anyCommand(command, true, from);
}

std::vector<std::string> Ledger::SuccessfulCommands(int64_t limit) const {
  std::vector<std::string> out;
  if (!state_ || limit <= 0) return out;
  Lock lock(state_->mu);
  const std::vector<Receipt>& rs = state_->receipts;
  // Newest first; stops as soon as limit commands are collected.
  for (auto it = rs.rbegin(); it != rs.rend() && static_cast<int64_t>(out.size()) < limit; ++it) {
    if (it->Success && it->ToolName == kBash && !it->Command.empty()) out.push_back(it->Command);
  }
  return out;
}

std::vector<std::string> Ledger::TouchedPaths(int64_t limit, bool writesOnly) const {
  std::vector<std::string> out;
  if (!state_ || limit <= 0) return out;
  PathSet seen;
  Lock lock(state_->mu);
  const std::vector<Receipt>& rs = state_->receipts;
  for (auto it = rs.rbegin(); it != rs.rend(); ++it) {
    // With writesOnly only writers count; otherwise readers too.
    if (!it->Success || !(it->Write || (!writesOnly && it->Read))) continue;
    for (const std::string& p : it->Paths) {
      // A path already taken from a newer receipt is skipped, so each path appears once, at its
      // newest position.
      if (!seen.insert(p).second) continue;
      out.push_back(p);
      if (static_cast<int64_t>(out.size()) == limit) return out;
    }
  }
  return out;
}

bool Ledger::HasSuccessfulBashMentioningPaths(const std::vector<std::string>& paths) const {
  std::vector<std::string> wanted = normalizePaths(paths);
  if (!state_ || wanted.empty()) return false;
  // Both sides are lower-cased and use "/", so "Src\Main.cpp" is found in "cat SRC/main.cpp".
  for (std::string& p : wanted) p = slashed(std::move(p));
  // Each path is counted once; different receipts may cover different paths.
  std::vector<bool> found(wanted.size(), false);
  size_t missing = wanted.size();
  Lock lock(state_->mu);
  for (const Receipt& r : state_->receipts) {
    if (!r.Success || r.ToolName != kBash) continue;
    std::string command = unicodeLower(slashed(r.Command));
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (found[i] || command.find(wanted[i]) == std::string::npos) continue;
      found[i] = true;
      // Returns as soon as the last missing path is seen, without scanning further receipts.
      if (--missing == 0) return true;
    }
  }
  return false;
}

bool Ledger::hasSuccessfulPaths(const std::vector<std::string>& paths, bool writesOnly) const {
  PathSet missing = pathSet(paths);
  if (!state_ || missing.empty()) return false;
  Lock lock(state_->mu);
  for (const Receipt& r : state_->receipts) {
    if (!r.Success || !(r.Write || (!writesOnly && r.Read))) continue;
    // Receipt paths are already keys, so plain erase works; different receipts may prove different
    // paths.
    for (const std::string& p : r.Paths) missing.erase(p);
    if (missing.empty()) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulWrite(const std::vector<std::string>& paths) const {
  return hasSuccessfulPaths(paths, true);
}

bool Ledger::HasSuccessfulReadOrWrite(const std::vector<std::string>& paths) const {
  return hasSuccessfulPaths(paths, false);
}

bool Ledger::HasAnySuccessfulReceipt() const {
  if (!state_) return false;
  Lock lock(state_->mu);
  const std::vector<Receipt>& rs = state_->receipts;
  return std::any_of(rs.begin(), rs.end(), [](const Receipt& r) { return r.Success; });
}

bool Ledger::HasSuccessfulTodoWrite() const {
  if (!state_) return false;
  Lock lock(state_->mu);
  return latestTodoWrite(state_->receipts) != nullptr;
}

std::pair<int64_t, bool> Ledger::LatestSuccessfulWriteIndex(
    const std::vector<std::string>& paths) const {
  PathSet wanted = pathSet(paths);
  // Blank paths and the missing ledger answer (0, false), unlike the (-1, false) of a scan that
  // finds nothing.
  if (!state_ || wanted.empty()) return {0, false};
  Lock lock(state_->mu);
  const std::vector<Receipt>& rs = state_->receipts;
  // Counts down with i-- > 0 so the unsigned index never wraps below zero.
  for (size_t i = rs.size(); i-- > 0;) {
    if (!rs[i].Success || !rs[i].Write) continue;
    for (const std::string& p : rs[i].Paths) {
      if (wanted.contains(p)) return {static_cast<int64_t>(i), true};
    }
  }
  return {-1, false};
}

std::pair<int64_t, bool> Ledger::LatestSuccessfulWriterIndex() const {
  if (!state_) return {0, false};
  Lock lock(state_->mu);
  const std::vector<Receipt>& rs = state_->receipts;
  for (size_t i = rs.size(); i-- > 0;) {
    if (rs[i].Success && rs[i].Write) return {static_cast<int64_t>(i), true};
  }
  return {-1, false};
}

std::pair<std::vector<TodoStepMatch>, bool> Ledger::IncompleteLatestTodos() const {
  if (!state_) return {{}, false};
  Lock lock(state_->mu);
  const Receipt* todo = latestTodoWrite(state_->receipts);
  if (!todo) return {{}, false};
  // IncompleteTodos keeps 1-based positions into the accepted list.
  return {IncompleteTodos(todo->Todos), true};
}

std::pair<std::vector<TodoItem>, bool> Ledger::LatestTodos() const {
  if (!state_) return {{}, false};
  Lock lock(state_->mu);
  const Receipt* todo = latestTodoWrite(state_->receipts);
  if (!todo) return {{}, false};
  return {todo->Todos, true};
}

std::pair<TodoStepMatch, bool> Ledger::MatchLatestTodoStep(std::string_view step) const {
  std::string_view want = base::TrimSpace(step);
  if (!state_ || want.empty()) return {{}, false};
  Lock lock(state_->mu);
  const Receipt* todo = latestTodoWrite(state_->receipts);
  if (!todo) return {{}, false};
  return {MatchStep(want, todo->Todos), true};
}

std::pair<std::vector<TodoStepMatch>, bool> Ledger::UnverifiedCompletedTodos(
    const std::vector<TodoItem>& proposed) const {
  if (!state_) return {{}, false};
  // Trimmed so positions and texts line up with how accepted lists were stored.
  std::vector<TodoItem> items = normalizeTodos(proposed);
  // Copy what the check needs and decide outside the lock.
  std::vector<TodoItem> accepted;
  std::vector<SignOff> signOffs;
  {
    Lock lock(state_->mu);
    const Receipt* todo = latestTodoWrite(state_->receipts);
    if (!todo) return {{}, false};
    accepted = todo->Todos;
    for (const Receipt& r : state_->receipts) {
      // Every successful sign-off of the turn is collected, not only those after the accepted
      // list.
      if (r.Success && r.ToolName == kCompleteStep && !base::TrimSpace(r.Step).empty()) {
        signOffs.push_back(SignOff{r.Step, r.TodoStep});
      }
    }
  }
  std::vector<TodoStepMatch> unverified;
  for (size_t i = 0; i < items.size(); ++i) {
    const TodoItem& item = items[i];
    const int64_t position = static_cast<int64_t>(i + 1);
    if (todoStatus(item.Status) != "completed") continue;
    // An item already completed in the accepted list needs no new sign-off.
    if (previousTodoCompleted(position, item, accepted)) continue;
    if (std::any_of(signOffs.begin(), signOffs.end(),
                    [&](const SignOff& s) { return signsOff(s, item, position, items); })) {
      continue;
    }
    // Reported with the proposed item's texts and its position in the proposed list.
    unverified.push_back(TodoStepMatch{true, position, item.Content, "completed", item.ActiveForm});
  }
  return {std::move(unverified), true};
}

}  // namespace tarnwick::evidence
