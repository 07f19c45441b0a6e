// The card the transcript shows after the conversation was compacted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

/// The compaction card as lines without line ends: a title line with the number of
/// folded messages and the trigger, one faint line per summary line, and the archive's
/// path when there is one.
std::vector<std::string> compactionCardLines(std::string_view trigger, int64_t messages,
                                             std::string_view summary, std::string_view archive);

}  // namespace tarnwick::cli
