// The texts of the chat's status rows that depend on no model state: short token
// counts, cache-rate labels and the hard wrap of a status row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::cli {

/// 999,950 and more as "%.1fM" of millions, below 1,000 the integer, else "%.1fK".
std::string shortTokens(int64_t n);

/// format (one %s) filled with hits × 100 / total as "%.2f%%"; "" when total is 0 or
/// less.
std::string cacheRateLabel(std::string_view format, int64_t hits, int64_t total);

/// text broken at exactly width columns, escapes kept and blanks kept; unchanged when
/// width is 0 or less or text is empty.
std::string wrapStatusLine(std::string_view text, int width);

}  // namespace tarnwick::cli
