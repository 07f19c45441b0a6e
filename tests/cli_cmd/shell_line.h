// A shell command line that runs the built program with a runner's whole environment and
// working directory, for what BinaryRunner cannot set up itself: a redirection of standard
// output, or a run typed into a terminal.
#pragma once

#include <cstdio>
#include <string>

#include "support/binary_runner.h"
#include "support/build_paths.h"

namespace tarnwick::cli {

/// s in single quotes for sh.
inline std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

/// "cd <dir> && env -i <environment> <binary> <args>", each word quoted; args are written
/// as given, so that the caller can add redirections.
inline std::string shellLine(const testsupport::BinaryRunner& runner, const std::string& dir,
                             const std::string& args) {
  std::string line = "cd " + shQuote(dir) + " && env -i";
  for (const std::string& e : runner.Environment()) line += " " + shQuote(e);
  return line + " " + shQuote(TW_BINARY) + " " + args;
}

/// What a shell command line writes on standard output.
inline std::string commandOutput(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tarnwick::cli
