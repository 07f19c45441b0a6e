// Program entry. The command line and its front ends are not built yet, so the program
// says so plainly instead of pretending to work.
#include <cstdio>

namespace {
constexpr const char* kVersion = "v0.1.1";
}

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("tarnwick %s\n", kVersion);
  std::printf("The front ends (chat, run, serve, acp, bots) are not built yet.\n");
  return 0;
}
