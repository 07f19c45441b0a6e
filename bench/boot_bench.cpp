// Time from the start of Build to a ready controller: with no MCP server, and with eight
// eager standard-input/output servers (the fixture program, then server-everything), which
// start concurrently. Closing the controller is not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "boot/build.h"
#include "platform/signals.h"
#include "plugin/host.h"
#include "provider/openai/openai.h"
#include "tool/builtin/builtin.h"

namespace {

using tarnwick::boot::Options;

/// A home and configuration folder of the benchmark's own, with one configured provider.
struct Home {
  // mkdtemp fills in the XXXXXX suffix and creates the folder. HOME and XDG_CONFIG_HOME then point
  // into it, so Build reads only this config.toml. Its provider takes its key from TW_BENCH_KEY,
  // which is set last.
  Home() {
    char tmpl[] = "/tmp/tw-boot-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/xdg/tarnwick");
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(root + "/project/.git");
    std::ofstream(root + "/xdg/tarnwick/config.toml")
        << "default_model = \"local/m\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
           "base_url = \"http://127.0.0.1:9/v1\"\napi_key_env = \"TW_BENCH_KEY\"\nmodel = \"m\"\n\n"
           "[codegraph]\nenabled = false\n";
    tarnwick::base::env::Set("HOME", root + "/home");
    tarnwick::base::env::Set("XDG_CONFIG_HOME", root + "/xdg");
    tarnwick::base::env::Set("TW_BENCH_KEY", "sk");
  }
  // Removes the whole tree, config included, when the benchmark function returns.
  ~Home() { std::filesystem::remove_all(root); }
  std::string root;
};

// Names run s0, s1 and so on, so the eight specs differ by name. An everything spec runs the
// package's built script with "stdio"; otherwise the fixture program runs with "serve".
tarnwick::plugin::Spec server(int i, bool everything) {
  tarnwick::plugin::Spec s;
  s.Name = "s" + std::to_string(i);
  if (everything) {
    s.Command = "node";
    s.Args = {std::string(TW_MCP_PACKAGES) + "/server-everything/dist/index.js", "stdio"};
  } else {
    s.Command = TW_MCP_FIXTURE;
    s.Args = {"serve"};
  }
  return s;
}

void runBuild(benchmark::State& state, int servers, bool everything) {
  // The lambda runs once per process, although all three benchmarks call runBuild. Signals and
  // registrations are set up before the first Build.
  static bool registered = [] {
    (void)tarnwick::platform::InitSignals();
    tarnwick::tool::builtin::RegisterBuiltins();
    tarnwick::provider::openai::Register();
    return true;
  }();
  (void)registered;
  // The home, the options and the server specs are made before the loop and outside the timing,
  // and every iteration reuses them.
  Home home;
  Options opts;
  opts.WorkspaceRoot = home.root + "/project";
  opts.Stderr = [](std::string_view) {};
  for (int i = 0; i < servers; ++i) opts.ExtraPlugins.push_back(server(i, everything));
  for (auto _ : state) {
    auto built = tarnwick::boot::Build(tarnwick::base::Context(), opts);
    // Timing pauses right after Build returns. The error check, the failure check and Close are
    // not counted.
    state.PauseTiming();
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      break;
    }
    // A server that failed to start marks the run as skipped, but the controller is still closed
    // before the next Build.
    if ((*built)->Host()->Failures().size() != 0) state.SkipWithError("a server failed to start");
    (*built)->Close();
    state.ResumeTiming();
  }
}

void BM_BuildNoServers(benchmark::State& state) { runBuild(state, 0, false); }
void BM_BuildEightFixtureServers(benchmark::State& state) { runBuild(state, 8, false); }
void BM_BuildEightEverythingServers(benchmark::State& state) { runBuild(state, 8, true); }

BENCHMARK(BM_BuildNoServers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildEightFixtureServers)->Unit(benchmark::kMillisecond);
// Eight package servers start slowly, so this variant is capped at five builds.
BENCHMARK(BM_BuildEightEverythingServers)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
