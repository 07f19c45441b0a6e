/*
 * Formats the cut marker with both byte counts filled in, e.g. 100 of 40000.
 */
#include "tool/output_limit.h"

#include <fmt/format.h>

namespace tarnwick::tool {

std::string TruncationMarker(uint64_t dropped, uint64_t total) {
  return fmt::format(
      "\n\n…[truncated {} of {} bytes — rerun with narrower args to see the middle]…\n\n", dropped,
      total);
}

}  // namespace tarnwick::tool
