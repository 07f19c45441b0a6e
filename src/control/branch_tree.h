// The pure side of conversation history: the argument of "/branch", the tree text of the
// session folder's branches, short ids and titles, finding a branch from what the user
// typed, and the cold-resume notice. Nothing here touches the controller or the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/branch.h"
#include "base/error.h"

namespace tarnwick::control {

/// What "/branch [turn] [name]" asked for. Turn counts from 1 as the user sees turns;
/// callers fork at Turn - 1 when TurnGiven, else make a branch named Name.
struct BranchTarget {
  int64_t Turn = 0;
  std::string Name;
  bool TurnGiven = false;
};

/// Parses the argument of "/branch": a leading decimal integer is the turn (below 1 is a
/// usage error) and the rest the name; otherwise the whole argument is the name.
std::expected<BranchTarget, base::Error> ParseBranchTarget(std::string_view arg);

/// The branch tree of list ("branches:" then one line per branch, children under their
/// parent), marking currentID; "branches: none" for an empty list.
std::string FormatBranchTree(const std::vector<agent::BranchInfo>& list,
                             std::string_view currentID);

/// A log id as the tree shows it: "YYYYMMDD-HHMMSS.nnnnnnnnn…" ids become "MMDD-HHMMSS.nnn";
/// any other id is made one line and cut at 18 code points.
std::string shortBranchID(std::string_view id);

/// The title of a branch at depth (0 for roots): its name, else its preview; JSON texts
/// get a kind label; others are made one line and cut at max(18, 32 - 4 * depth) code
/// points; "(untitled)" when nothing is left.
std::string branchTitle(std::string_view name, std::string_view preview, int depth);

/// text with every run of white space made one blank and the ends trimmed; a text of more
/// than width code points keeps width - 1 of them followed by "...".
std::string oneLineBranch(std::string_view text, size_t width);

/// "name (id)" when the branch has a non-blank name, else the id.
std::string branchDisplayName(const agent::BranchInfo& b);

/// The branch of list that target names: an exact id (any letter case) or path at once;
/// else the one branch whose name, id or short id matches (names whole, ids by prefix,
/// ignoring letter case); "branch %q not found" or "branch %q is ambiguous" otherwise.
std::expected<agent::BranchInfo, base::Error> resolveBranch(
    const std::vector<agent::BranchInfo>& list, std::string_view target);

/// The idle time from which a resumed conversation is treated as a cold restart (24 h); a
/// package setting, read atomically, that tests shorten.
void SetColdResumeIdleLimit(std::chrono::nanoseconds d);
std::chrono::nanoseconds ColdResumeIdleLimit();

/// d rounded to a whole minute as Go's Duration.Round does: halves away from zero, results
/// beyond the range saturated.
std::chrono::nanoseconds roundToMinute(std::chrono::nanoseconds d);

/// The notice of a cold resume: the idle time rounded to whole minutes in Go's duration
/// form and the number of tool results elided.
std::string coldResumeNotice(std::chrono::nanoseconds idle, int64_t elided);

}  // namespace tarnwick::control
