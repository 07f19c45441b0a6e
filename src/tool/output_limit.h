// The size limit on a tool result that reaches the model, and the marker line that
// stands in for the middle of a result cut to that limit. The turn loop cuts every
// result with them; tools that bound their own output use the same marker, so the model
// sees one form of cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::tool {

/// Results longer than this are cut by the turn loop.
inline constexpr size_t kMaxToolOutput = 32 * 1024;
/// Bytes the turn loop keeps from each end of a cut result.
inline constexpr size_t kToolOutputKeep = 16 * 1024;

/// The marker line for `dropped` of `total` bytes left out, set off by a blank line on
/// each side: the text that goes between the kept head and the kept tail.
std::string TruncationMarker(uint64_t dropped, uint64_t total);

/// A cut a tool made in its own result: at byte At of the text stands the marker (Size
/// bytes) for Dropped bytes left out. The turn loop uses it to cut no further and to count
/// the result at its real length.
struct OutputCut {
  size_t At = 0;
  size_t Size = 0;
  uint64_t Dropped = 0;
  bool operator==(const OutputCut&) const = default;
};

}  // namespace tarnwick::tool
