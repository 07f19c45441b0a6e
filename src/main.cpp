// Program entry. The command line and its front ends are not built yet, so the program
// says so plainly instead of pretending to work.
#include <cstdio>

#include "cli/theme.h"
#include "platform/signals.h"

namespace {
constexpr const char* kVersion = "v0.1.1";
}

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // First of all: a broken pipe must not end the program, and a stop request must end
  // the children it tracks along with it.
  if (auto ok = tarnwick::platform::InitSignals(); !ok) {
    std::fprintf(stderr, "tarnwick: %s\n", ok.error().message().c_str());
  }
  // Colour decision and the default theme, before anything is drawn.
  tarnwick::cli::InitTheme();
  std::printf("tarnwick %s\n", kVersion);
  std::printf("The front ends (chat, run, serve, acp, bots) are not built yet.\n");
  return 0;
}
