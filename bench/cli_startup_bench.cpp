// Start-up of the built program: `tarnwick version` in a home with a user config.toml and
// a project tarnwick.toml, each run a fresh process measured from spawn to reap (wait4).
// Counters: the median and the 90th percentile of the wall time, and the peak RSS.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"

namespace {

// The temporary tree holds a home with a user config.toml and a project with a tarnwick.toml; one
// instance serves every iteration and its destructor removes the whole tree.
struct Home {
  std::string root;
  Home() {
    char tmpl[] = "/tmp/tw-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX inside tmpl and returns that buffer, which is copied into root
    // before tmpl goes out of scope.
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/home/.config/tarnwick");
    std::filesystem::create_directories(root + "/project");
    std::ofstream(root + "/home/.config/tarnwick/config.toml")
        << "default_model = \"local\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
           "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n"
           "[codegraph]\nenabled = false\n";
    std::ofstream(root + "/project/tarnwick.toml") << "[agent]\nauto_plan = \"off\"\n";
  }
  ~Home() { std::filesystem::remove_all(root); }
};

void BM_VersionStartup(benchmark::State& state) {
  Home home;
  // The child gets exactly this environment, so the caller's HOME, XDG directories, locale and
  // colour settings do not reach it.
  const std::vector<std::string> env = {"HOME=" + home.root + "/home",
                                        "XDG_CONFIG_HOME=" + home.root + "/home/.config",
                                        "XDG_CACHE_HOME=" + home.root + "/home/.cache",
                                        "LANG=C.UTF-8",
                                        "NO_COLOR=1",
                                        "PATH=/usr/bin:/bin"};
  std::vector<double> micros;
  long peakKiB = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The working directory is the project directory where tarnwick.toml was written.
    const pid_t pid = tarnwick::bench::spawnChild({TW_BINARY, "version"}, env, home.root + "/project");
    if (pid < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    const auto end = std::chrono::steady_clock::now();
    // A run killed by a signal or exiting non-zero stops the loop; any samples from earlier runs
    // still go into the counters below.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tarnwick version failed");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    // Under manual time the library reports this spawn-to-reap span, given in seconds, not its own
    // timing of the loop body.
    state.SetIterationTime(us / 1e6);
    micros.push_back(us);
    // ru_maxrss from wait4 is the reaped child's peak resident size (KiB on Linux); the largest
    // over all runs is kept.
    peakKiB = std::max(peakKiB, ru.ru_maxrss);
  }
  // When the first run already failed there are no samples, and indexing the empty vector would be
  // out of range.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  // With the 300 runs set below, the median is micros[150] and the 90th percentile micros[270] of
  // the sorted sample.
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  state.counters["peak_rss_KiB"] = static_cast<double>(peakKiB);
}
BENCHMARK(BM_VersionStartup)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
