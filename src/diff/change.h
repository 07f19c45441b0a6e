// The description of one file change, which previewing tools return and checkpoints keep.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::diff {

using Kind = std::string;
inline constexpr const char* kKindCreate = "create";
inline constexpr const char* kKindModify = "modify";

struct Change {
  std::string Path;
  diff::Kind Kind;
  std::string OldText;
  std::string NewText;
  int64_t Added = 0;
  int64_t Removed = 0;
  std::string Diff;
  bool Binary = false;
  bool operator==(const Change&) const = default;
};

/// The JSON object of a change: every key written, in declared order.
std::string MarshalChange(const Change& c);

}  // namespace tarnwick::diff
