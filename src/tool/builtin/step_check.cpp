#include "tool/builtin/step_check.h"

#include <fmt/format.h>

#include "base/text.h"
#include "evidence/command.h"
#include "tool/args.h"

namespace tarnwick::tool::builtin {
namespace {

// Hint entries longer than this many bytes are cut and given a trailing "…".
constexpr size_t kHintEntryBytes = 80;
constexpr size_t kInventoryItems = 12;
constexpr size_t kInventoryRunes = 60;

// n is the item's 1-based position in the evidence list, as in "evidence 2: ...".
base::Error evidenceError(size_t n, const std::string& text) {
  return base::NewError(fmt::format("evidence {}: {}", n, text));
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Returns true or an error, never false. A successful ledger write of the paths proves the diff;
// failing that, a write call in the conversation that did not fail proves it. The hint lists up to
// 8 written paths.
std::expected<bool, base::Error> provenDiff(size_t n, const StepEvidence& e,
                                            const evidence::Ledger& ledger,
                                            const std::vector<provider::Message>* messages) {
  if (e.Paths.empty()) {
    return base::Fail(evidenceError(n,
                                    "diff evidence requires paths for host verification — cite "
                                    "the files you changed"));
  }
  if (ledger.HasSuccessfulWrite(e.Paths) || verifyPathsFromSession(messages, e.Paths, true)) {
    return true;
  }
  return base::Fail(
      evidenceError(n, "diff paths have no matching successful writer receipt in this turn" +
                           receiptHint("files written this turn", ledger.TouchedPaths(8, true))));
}

// Looser than diff: a read or write receipt, a successful bash run that mentions the paths, or a
// read or write call in the conversation that did not fail will do.
std::expected<bool, base::Error> provenFiles(size_t n, const StepEvidence& e,
                                             const evidence::Ledger& ledger,
                                             const std::vector<provider::Message>* messages) {
  if (e.Paths.empty()) {
    return base::Fail(evidenceError(n,
                                    "files evidence requires paths for host verification — cite "
                                    "the files you touched"));
  }
  if (ledger.HasSuccessfulReadOrWrite(e.Paths) ||
      ledger.HasSuccessfulBashMentioningPaths(e.Paths) ||
      verifyPathsFromSession(messages, e.Paths, false)) {
    return true;
  }
  return base::Fail(
      evidenceError(n, "file paths have no matching successful read/write receipt in this turn" +
                           receiptHint("files touched this turn", ledger.TouchedPaths(8, false))));
}

// The trimmed command must match a successful run. A command that only failed gets its own
// refusal, because rerunning it with "|| true" can turn it into proof. The last refusal lists up
// to five successful commands.
std::expected<bool, base::Error> provenCommand(size_t n, const StepEvidence& e,
                                               const evidence::Ledger& ledger,
                                               const std::vector<provider::Message>* messages) {
  std::string command(base::TrimSpace(e.Command));
  if (command.empty()) {
    return base::Fail(evidenceError(
        n,
        "verification command is required for host verification — cite the command you ran, "
        "or use kind \"manual\""));
  }
  if (ledger.HasSuccessfulCommand(command) || verifyCommandFromSession(messages, command)) {
    return true;
  }
  if (ledger.HasFailedCommand(command)) {
    return base::Fail(evidenceError(
        n, fmt::format("verification command {} ran but exited non-zero, so it can't prove the "
                       "step; if the non-zero exit is itself the expected proof (e.g. a file is "
                       "gone), re-run it so it succeeds (append \"|| true\") and sign off again",
                       base::GoQuote(command))));
  }
  return base::Fail(evidenceError(
      n, fmt::format("verification command {} has no matching successful bash receipt in this "
                     "turn{}",
                     base::GoQuote(command),
                     receiptHint("commands run this turn", ledger.SuccessfulCommands(5)))));
}

}  // namespace

// Stops at the first unproven item. Kinds other than the four named leave proven false and are
// neither counted nor refused. A ledger that tests false returns zero counts before any item is
// looked at, manual items included.
std::expected<EvidenceCounts, base::Error> verifyStepEvidence(
    const evidence::Ledger& ledger, const std::vector<provider::Message>* messages,
    const std::vector<StepEvidence>& items) {
  EvidenceCounts counts;
  if (!ledger) return counts;
  for (size_t i = 0; i < items.size(); ++i) {
    const StepEvidence& e = items[i];
    std::expected<bool, base::Error> proven = false;
    if (e.Kind == "manual") {
      ++counts.manual;
      continue;
    }
    if (e.Kind == "diff") proven = provenDiff(i + 1, e, ledger, messages);
    if (e.Kind == "files") proven = provenFiles(i + 1, e, ledger, messages);
    if (e.Kind == "verification") proven = provenCommand(i + 1, e, ledger, messages);
    if (!proven) return base::Fail(proven.error());
    if (*proven) ++counts.hostVerified;
  }
  return counts;
}

// Only the statuses empty, pending, in_progress and completed are accepted. A step that matches an
// item in any other status is refused, and the refusal quotes that status.
std::expected<std::optional<int64_t>, base::Error> verifyTodoStep(const evidence::Ledger& ledger,
                                                                  std::string_view step) {
  if (!ledger) return std::nullopt;
  auto [match, listed] = ledger.MatchLatestTodoStep(step);
  if (!listed) return std::nullopt;
  if (!match.Found) {
    return base::Fail(base::NewError(
        fmt::format("step {} has no matching todo_write item in this turn; cite a todo verbatim "
                    "or by number: {}",
                    base::GoQuote(step), todoInventory(ledger))));
  }
  const std::string& st = match.Status;
  if (st.empty() || st == "pending" || st == "in_progress" || st == "completed") {
    return match.Index;
  }
  return base::Fail(base::NewError(fmt::format(
      "step {} matches todo {} ({}) but its status is {}; complete_step requires "
      "pending, in_progress, or completed",
      base::GoQuote(step), match.Index, base::GoQuote(match.Content), base::GoQuote(st))));
}

// The largest index over diff and files items only, since verification and manual items name no
// writes.
std::optional<int64_t> latestWriteBackedEvidenceIndex(const evidence::Ledger& ledger,
                                                      const std::vector<StepEvidence>& items) {
  std::optional<int64_t> latest;
  for (const StepEvidence& e : items) {
    if (e.Kind != "diff" && e.Kind != "files") continue;
    auto [index, found] = ledger.LatestSuccessfulWriteIndex(e.Paths);
    if (found && (!latest || index > *latest)) latest = index;
  }
  return latest;
}

// Checks are demanded only once the evidence names a write; with none, 0 is returned. Checks with
// a blank command are skipped, yet the count returned is checks.size(), those included.
std::expected<int64_t, base::Error> verifyProjectChecks(
    const evidence::Ledger& ledger, const std::vector<instruction::VerifyCheck>& checks,
    const std::vector<StepEvidence>& items) {
  if (checks.empty() || !ledger) return 0;
  std::optional<int64_t> after = latestWriteBackedEvidenceIndex(ledger, items);
  if (!after) return 0;
  for (const instruction::VerifyCheck& check : checks) {
    std::string_view command = base::TrimSpace(check.Command);
    if (command.empty()) continue;
    if (!ledger.HasSuccessfulCommandAfter(command, *after)) {
      return base::Fail(base::NewError(
          fmt::format("project check {} from {} has no matching successful bash receipt after "
                      "the latest matching write in this turn",
                      base::GoQuote(command), checkSource(check))));
    }
  }
  return static_cast<int64_t>(checks.size());
}

std::string checkSource(const instruction::VerifyCheck& check) {
  std::string source(base::TrimSpace(check.SourcePath));
  if (source.empty()) source = "project memory";
  if (check.Line > 0) return fmt::format("{}:{}", source, check.Line);
  return source;
}

// Example: 15 to-dos give 12 numbered, quoted entries followed by "… 3 more", all joined by
// commas.
std::string todoInventory(const evidence::Ledger& ledger) {
  auto [todos, listed] = ledger.LatestTodos();
  if (!listed || todos.empty()) return "(no todos recorded this turn)";
  std::vector<std::string> entries;
  for (size_t i = 0; i < todos.size() && i < kInventoryItems; ++i) {
    std::string content = todos[i].Content;
    if (base::RuneCount(content) > kInventoryRunes) {
      content = std::string(base::FirstRunes(content, kInventoryRunes)) + "…";
    }
    entries.push_back(fmt::format("{}) {}", i + 1, base::GoQuote(content)));
  }
  if (todos.size() > kInventoryItems) {
    entries.push_back(fmt::format("… {} more", todos.size() - kInventoryItems));
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

std::string_view firstWord(std::string_view command) {
  command = base::TrimSpace(command);
  size_t cut = command.find_first_of(" \t\n");
  return cut == std::string_view::npos ? command : command.substr(0, cut);
}

// For bash, an argument error yields an empty string, which verifyCommandFromSession skips; for
// other tools it yields the bare name. Example: read_file with path a.go gives "read_file a.go".
std::string extractCommandFromCall(std::string_view name, std::string_view args) {
  ArgReader r(args);
  if (name == "bash") {
    std::string command;
    r.String("command", command);
    if (r.Err()) return "";
    return std::string(base::TrimSpace(command));
  }
  std::string path;
  r.String("path", path);
  if (r.Err() || path.empty()) return std::string(name);
  return std::string(name) + " " + path;
}

bool verifyCommandFromSession(const std::vector<provider::Message>* messages,
                              std::string_view command) {
  if (!messages) return false;
  std::string_view wanted = base::TrimSpace(command);
  // A cited command that ends in "..." or "…" loses that ending before matching.
  wanted = trimSuffix(trimSuffix(wanted, "..."), "…");
  if (wanted.empty()) return false;
  evidence::RequiredCommand required(wanted);
  std::string_view word = firstWord(wanted);
  auto failed = evidence::failedSessionCallIDs(*messages);
  for (const provider::Message& m : *messages) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      // Calls whose results are recorded as failed are passed over, so only runs that did not fail
      // can prove the command.
      if (failed.contains(call.ID)) continue;
      std::string ran = extractCommandFromCall(call.Name, call.Arguments);
      if (ran.empty()) continue;
      if (required.MatchedBy(ran)) return true;
      // A citation whose first word is a tool's name is matched by any non-failed call of that
      // tool, whatever its arguments. bash is excluded, so a cited "bash ..." must match through
      // the command itself.
      if (!word.empty() && word != "bash" && word == call.Name) return true;
    }
  }
  return false;
}

bool verifyPathsFromSession(const std::vector<provider::Message>* messages,
                            const std::vector<std::string>& paths, bool writesOnly) {
  return messages && evidence::PathsProvenInSession(*messages, paths, writesOnly);
}

std::string receiptHint(std::string_view label, const std::vector<std::string>& entries) {
  if (entries.empty()) return "";
  std::vector<std::string> quoted;
  for (const std::string& entry : entries) {
    std::string shown = entry;
    if (shown.size() > kHintEntryBytes) shown = shown.substr(0, kHintEntryBytes) + "…";
    quoted.push_back(base::GoQuote(shown));
  }
  return fmt::format("; {}: [{}] — cite one as it actually ran, or run the check now", label,
                     fmt::join(quoted, " "));
}

}  // namespace tarnwick::tool::builtin
