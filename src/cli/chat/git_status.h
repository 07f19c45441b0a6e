// The git tag of the chat's first status row: repository, branch and the working tree's
// changed lines and untracked files, read from the git program within a time budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/render/style.h"
#include "tui/msg.h"

namespace tarnwick::cli {

/// The state shown by the tag. The zero value stands for "no repository": no tag.
struct gitStatus {
  std::string Repo;    // last element of the top-level directory
  std::string Branch;  // branch name, short hash when detached, or "HEAD"
  bool Detached = false;
  int64_t Added = 0;
  int64_t Removed = 0;
  int64_t Untracked = 0;

  /// The tag: label (already coloured), "@", branch, and the counts in parentheses when
  /// there are any.
  std::string render(std::string_view label, std::string_view branch) const;
  bool operator==(const gitStatus&) const = default;
};

/// Carries one read from the background command to the chat's update loop.
struct gitStatusMsg {
  gitStatus status;
};

/// The budget of one whole read (every git run of it together).
inline constexpr std::chrono::milliseconds kGitStatusBudget{700};

/// Runs git with args in dir (ours when empty), in a process group of its own, with our
/// environment plus "GIT_OPTIONAL_LOCKS=0" as the last entry. Returns its standard output,
/// read to its end but kept only up to outputCap bytes. A start failure, a non-zero exit
/// (the error names the status) or the end of ctx (the group is killed) is an error.
std::expected<std::string, base::Error> runGit(const base::Context& ctx, std::string_view dir,
                                               const std::vector<std::string>& args,
                                               size_t outputCap);

/// Reads the state with up to six git runs: the top level (from dir), then in the top level
/// the branch (three tries), the line counts against HEAD and the untracked files. Only a
/// failure to find the top level fails the read.
std::expected<gitStatus, base::Error> loadGitStatus(const base::Context& ctx, std::string_view dir);

/// Sums the added and removed counts of "git diff --numstat" output; binary files ("-")
/// and fields that are not numbers add nothing.
std::pair<int64_t, int64_t> parseGitNumstat(std::string_view out);

/// Counts the "?? path" lines of porcelain v1 status output.
int64_t countUntracked(std::string_view out);

/// One read of the working directory's state within kGitStatusBudget; the zero value when
/// it fails.
gitStatus fetchGitStatus(const base::Context& ctx);

/// The background command of one bounded read, yielding a gitStatusMsg.
tui::Cmd refreshGitStatus();

/// The colour of the approval mode's pill, which the repository name takes: yolo, plan or
/// ask. An empty toolApprovalMode stands for "no controller".
cliColor statusModeColor(std::string_view toolApprovalMode, bool planMode);

/// The tag for the first status row, or "" when the repository or the branch is blank.
std::string gitTag(const gitStatus& st, const cliColor& modeColor);

}  // namespace tarnwick::cli
