// `tarnwick review`: asks the model for a code review of a git diff (the working tree, a
// commit, or the branch against a base) through the "review" skill run as a sub-agent, and
// prints the answer. Nothing is written to disk.
//
// A review runs on whatever branch is checked out, so what the project supplies is held to
// the trust the user gave it: a project's own review skill runs only in a trusted project
// or after a yes at the terminal, and every tool call passes the configured permission
// policy with nobody to ask, bash confined by the configured sandbox.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::cli {

/// The diff is cut to this many bytes (on a character boundary) before it reaches the task.
inline constexpr size_t kReviewDiffLimit = 16000;

/// The diff of a commit, of HEAD against base ("base...HEAD"), or of the working tree
/// against HEAD falling back to the staged changes. git's output is kept only up to one
/// byte past kReviewDiffLimit, which is all the task can use.
std::expected<std::string, base::Error> getReviewDiff(std::string_view base,
                                                      std::string_view commit);

/// The sub-agent's task: the extra instructions, then the diff in a fenced block, cut with
/// a note when it is longer than kReviewDiffLimit.
std::string buildReviewTask(std::string_view diff, std::string_view instructions);

/// args are the words after "review". 0 on success (and for nothing to review), 2 for a
/// flag error, 1 for any other failure with one "error: ..." line.
int reviewCommand(const std::vector<std::string>& args);

}  // namespace tarnwick::cli
