// Line reading from a started child, shared by the proc and exit tests.
#pragma once

#include <string>

#include "base/context.h"
#include "proc/proc.h"

namespace tarnwick::proc::testutil {

/// Reads the child's stdout up to the next line feed; empty at its end.
inline std::string readLine(Cmd& c) {
  std::string line;
  char ch;
  while (true) {
    auto n = c.Process->Read(base::Context(), Stream::kStdout, &ch, 1);
    if (!n || *n == 0 || ch == '\n') return line;
    line += ch;
  }
}

}  // namespace tarnwick::proc::testutil
