// Starting a child from a small and from a large process: `true` spawned and waited for
// with 10 MiB and with 500 MiB of heap touched. A start that copies the parent's address
// space grows with the second; the two should stay within 20 % of each other.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "base/context.h"
#include "proc/proc.h"

namespace {

using namespace tarnwick;

void runTrue(benchmark::State& state, bool tracked) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> heap(new char[bytes]);
  std::memset(heap.get(), 1, bytes);  // every page resident
  benchmark::DoNotOptimize(heap.get());
  for (auto _ : state) {
    proc::Cmd c;
    c.Path = "/bin/true";
    const bool started = tracked ? proc::StartTracked(c).has_value() : proc::Start(c).has_value();
    if (!started) {
      state.SkipWithError("start failed");
      break;
    }
    auto st = c.Process->Wait(base::Context());
    if (!st || !st->Success()) {
      state.SkipWithError("true failed");
      break;
    }
  }
}

void BM_SpawnTrue(benchmark::State& state) { runTrue(state, false); }
void BM_SpawnTrueTracked(benchmark::State& state) { runTrue(state, true); }

}  // namespace

BENCHMARK(BM_SpawnTrue)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpawnTrueTracked)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
