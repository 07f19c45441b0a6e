// Unified diffs of whole-file changes, made for display in previews and tool cards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diff/change.h"

namespace tarnwick::diff {

/// Largest number of added plus removed lines for which a line-by-line script is made;
/// bigger changes are only counted, so a rewrite of a huge file stays cheap.
inline constexpr int kMaxEdits = 2000;

/// Lines of unchanged context around each change.
inline constexpr int kContextLines = 3;

/// Describes the change from oldText to newText. Pure: no state, never fails.
/// A NUL byte in either text marks the change binary and makes no diff; equal texts make
/// no diff; otherwise Diff is a unified diff with 3 lines of context, or a one-line
/// notice when the change needs more than kMaxEdits added and removed lines.
Change Build(std::string_view path, std::string_view oldText, std::string_view newText,
             std::string_view kind);

// The pieces below are exposed for tests and benchmarks.

enum class OpType : int { kEqual = 0, kDelete = 1, kInsert = 2 };

/// One entry of an edit script; line views point into the texts given to Myers.
struct Op {
  OpType typ;
  std::string_view line;
  bool operator==(const Op&) const = default;
};

/// Splits a text at line feeds. endsWithNewline tells whether the last line had one;
/// an empty text has no lines and counts as ending with a line feed.
struct Lines {
  std::vector<std::string_view> lines;
  bool endsWithNewline = true;
};
Lines SplitLines(std::string_view text);

/// The shortest edit script from a to b (removals before additions within each block of
/// changes), or false when it needs more than kMaxEdits edits.
bool Myers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
           std::vector<Op>& script);

/// The unified diff text of a script ("--- a/path", "+++ b/path", hunks); empty when the
/// script has no change.
std::string Unified(std::string_view path, const std::vector<Op>& script, bool oldEndsWithNewline,
                    bool newEndsWithNewline, int context);

/// Added and removed counts without an edit script: lines matched as a multiset.
struct Tally {
  int64_t added = 0;
  int64_t removed = 0;
};
Tally ApproxTally(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace tarnwick::diff
