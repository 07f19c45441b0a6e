// Small helpers shared by several of the package's sources; not for use outside cli/render.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

/// unit written n times (nothing when n <= 0).
inline std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

}  // namespace tarnwick::cli
