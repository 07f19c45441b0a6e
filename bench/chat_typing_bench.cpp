// Typing latency of the chat screen: the chat model runs in the terminal UI runtime on an
// in-memory console while a turn's spinner animates, and keys are written into the
// console's input one every 50 ms. For each key the time from writing its bytes to the
// end of the first write that shows it in the input box is measured; the writes are
// replayed through a terminal emulator afterwards so the measuring costs the program
// nothing. Reported: the median and the 99th percentile, over a transcript of 100,000
// lines (1,000 elements of 100 lines, some coloured).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chat_transcript.h"
#include "cli/chat/loop.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "stamping_console.h"
#include "tui/program.h"
#include "tui/spinner.h"

namespace {

using namespace tarnwick;
using benchchat::Clock;

constexpr int kWidth = 100, kHeight = 30;

void BM_TypingLatency(benchmark::State& state) {
  cli::InitTheme();
  cli::colorEnabled = true;
  const int keys = 80;
  std::vector<double> latencies;
  for (auto _ : state) {
    // As the chat command builds it, without a controller.
    std::shared_ptr<cli::chatTUI> chat = cli::newChatTUI(nullptr, "", std::nullopt, kWidth);
    benchchat::fillTranscript(*chat);
    chat->state = 1;  // a turn runs: the spinner animates and the live row shows
    auto console = std::make_shared<benchchat::StampingConsole>(kWidth, kHeight);
    tui::ProgramOptions o;
    o.console = console;
    tui::Program program(std::make_shared<benchchat::SpinningChat>(chat), o);
    std::jthread runner([&] { (void)program.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first frames and the start-up git read settle

    std::vector<Clock::time_point> typedAt;
    for (int k = 0; k < keys; ++k) {
      typedAt.push_back(console->Type(benchchat::typedKey(static_cast<size_t>(k))));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    program.Quit();
    runner.join();

    const std::vector<double> round = benchchat::echoTimes(console->Writes(), typedAt, kWidth, kHeight);
    if (round.size() < typedAt.size()) {
      state.SkipWithError("a typed key never showed");
      return;
    }
    latencies.insert(latencies.end(), round.begin(), round.end());
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_TypingLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
