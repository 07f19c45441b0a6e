// The texts of goal mode: the status marker that ends a goal-mode answer, the cleaning and
// comparison of blocked reasons, and the goal as notices show it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace tarnwick::control {

/// The status a goal-mode answer reports on its last non-blank line.
struct GoalMarker {
  std::string status;  ///< "complete", "continue" or "blocked"
  std::string reason;  ///< for "blocked": the text inside the marker, case kept, trimmed
  bool operator==(const GoalMarker&) const = default;
};

/// The marker of the last non-blank line (compared trimmed and lower-cased); no earlier
/// line is consulted. Nothing when that line is no marker or there is no such line.
std::optional<GoalMarker> parseGoalStatusMarker(std::string_view text);

/// The reason trimmed, then stripped at both ends of blanks and the punctuation
/// : ： , ， . 。 ; ； ! ！ ? ？ - — _ [ ] ( ) （ ）.
std::string cleanGoalBlockReason(std::string_view reason);

/// The cleaned reason lower-cased, with only letters and digits kept and every run of
/// other characters after a kept one made one blank, words joined by single blanks.
std::string normalizeGoalBlockReason(std::string_view reason);

/// Whether two blocked reasons are the same once normalised.
bool sameGoalBlock(std::string_view a, std::string_view b);

/// White space collapsed and trimmed; past 160 code points the first 160 and "...".
std::string ShortGoalForNotice(std::string_view goal);

/// The content text of the last assistant message whose text is not blank, untrimmed;
/// empty when there is none.
std::string lastAssistantText(const std::vector<provider::Message>& messages);

}  // namespace tarnwick::control
