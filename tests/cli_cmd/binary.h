// The built program, run with a temporary home and project (support/binary_runner.h).
#pragma once

#include <string>

#include "support/binary_runner.h"
#include "support/build_paths.h"

namespace tarnwick::cli {

inline testsupport::BinaryRunner newRunner() { return testsupport::BinaryRunner(TW_BINARY); }

/// The lines of a text, without their line feeds.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace tarnwick::cli
