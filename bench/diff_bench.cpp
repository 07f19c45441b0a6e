// Cost of building a change for a typical edit of a large source file.
#include <benchmark/benchmark.h>

#include <string>

#include "diff/diff.h"

namespace {

// A 10,000-line file and a copy with every hundredth line rewritten (1% of the lines).
void BM_BuildTenThousandLinesOnePercentChanged(benchmark::State& state) {
  std::string before, after;
  for (int i = 0; i < 10000; ++i) {
    std::string line = "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) +
                       ");  // line " + std::to_string(i) + "\n";
    before += line;
    after += i % 100 == 50 ? "    changed_" + std::to_string(i) + " = 0;\n" : line;
  }
  int64_t added = 0;
  for (auto _ : state) {
    tarnwick::diff::Change c = tarnwick::diff::Build("src/big.cc", before, after, "modify");
    added = c.Added;
    benchmark::DoNotOptimize(c.Diff.data());
  }
  state.counters["added"] = static_cast<double>(added);
}
BENCHMARK(BM_BuildTenThousandLinesOnePercentChanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
