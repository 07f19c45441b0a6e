// Program entry: hands the arguments (without the program name) and the version text to the
// command line, and ends with the status it returns.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/render/theme.h"
#include "platform/signals.h"
#include "proc/proc.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "tool/builtin/builtin.h"

namespace {

constexpr const char* kVersion = "v0.1.1";

// The registries a controller needs; filled only by the words that build one.
void registerEverything() {
  tarnwick::provider::openai::Register();
  tarnwick::provider::anthropic::Register();
  tarnwick::tool::builtin::RegisterBuiltins();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The version line starts no child and draws nothing: it needs none of the set-up below
  // but the first part of it, a broken pipe that does not end the program.
  if (!args.empty() && tarnwick::cli::IsVersionWord(args[0])) {
    std::signal(SIGPIPE, SIG_IGN);
    return tarnwick::cli::Run(args, kVersion);
  }
  // First of all: a broken pipe must not end the program, and a stop request must end
  // the children it tracks along with it.
  if (auto ok = tarnwick::platform::InitSignals(); !ok) {
    std::fprintf(stderr, "tarnwick: %s\n", ok.error().message().c_str());
  }
  // Orphans of our children come back to us, so that they too end when we end.
  if (auto ok = tarnwick::proc::AdoptOrphans(); !ok) {
    std::fprintf(stderr, "tarnwick: %s\n", ok.error().message().c_str());
  }
  // Colour decision and the default theme, before anything is drawn.
  tarnwick::cli::InitTheme();
  tarnwick::cli::SetRegistrar(registerEverything);
  return tarnwick::cli::Run(args, kVersion);
}
