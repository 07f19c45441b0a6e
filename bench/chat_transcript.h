// The long transcript the chat benchmarks run against: 1,000 elements of 100 lines each,
// every seventh line coloured, so the screen holds 100,000 lines before any wrapping.
#pragma once

#include <string>

#include "cli/chat/model.h"

namespace tarnwick::benchchat {

constexpr int kElements = 1000;
constexpr int kElementLines = 100;

/// Element i: kElementLines lines joined by "\n", every seventh in a 256-colour.
inline std::string element(int i) {
  std::string s;
  for (int l = 0; l < kElementLines; ++l) {
    if (l) s += '\n';
    std::string line = "element " + std::to_string(i) + " line " + std::to_string(l) + " of the transcript";
    s += (l % 7 == 0) ? "\x1b[38;5;173m" + line + "\x1b[0m" : line;
  }
  return s;
}

/// Commits the kElements elements to m.
inline void fillTranscript(cli::chatTUI& m) {
  for (int i = 0; i < kElements; ++i) m.commitLine(element(i));
}

}  // namespace tarnwick::benchchat
