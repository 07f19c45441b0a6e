// Repairs a transcript before it is sent: every assistant tool call answered one-to-one,
// in order, and every non-empty argument text valid JSON. Works on a copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace tarnwick::provider {

/// The text of the result placeholder for a call that never completed.
inline constexpr const char* kNoResultPlaceholder =
    "[no result: the previous turn was interrupted before this tool call completed]";

std::vector<Message> SanitizeToolPairing(const std::vector<Message>& messages);

/// Closes JSON cut off in the middle; "{}" when that does not give valid JSON.
std::string closeTruncatedJSON(std::string_view s);

}  // namespace tarnwick::provider
