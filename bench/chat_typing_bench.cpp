// Typing latency of the chat screen: the chat model runs in the terminal UI runtime on an
// in-memory console while a turn's spinner animates, and keys are written into the
// console's input one every 50 ms. For each key the time from writing its bytes to the
// end of the first write that shows it in the input box is measured; the writes are
// replayed through a terminal emulator afterwards so the measuring costs the program
// nothing. Reported: the median and the 99th percentile, over a transcript of 100,000
// lines (1,000 elements of 100 lines, some coloured).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_transcript.h"
#include "cli/chat/loop.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "support/term_emulator.h"
#include "tui/console.h"
#include "tui/program.h"
#include "tui/spinner.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 100, kHeight = 30;

// A console in memory that stamps every write with the time it ended.
class StampingConsole final : public tui::Console {
 public:
  StampingConsole() {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(resize_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  }
  ~StampingConsole() override {
    for (int fd : {in_[0], in_[1], resize_[0], resize_[1]}) ::close(fd);
  }
  base::Status EnterRaw() override { return {}; }
  base::Status RestoreMode() override { return {}; }
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    writes_.push_back({std::string(bytes), Clock::now()});
    return {};
  }
  std::expected<platform::WindowSize, base::Error> Size() override {
    return platform::WindowSize{kWidth, kHeight};
  }
  int InputFd() const override { return in_[0]; }
  int ResizeFd() const override { return resize_[0]; }
  void DrainResize() override {}
  void SetRestoreBytes(std::string_view) override {}
  void Stop() override {}

  Clock::time_point Type(char c) {
    const Clock::time_point at = Clock::now();
    (void)!::write(in_[1], &c, 1);
    return at;
  }
  struct write {
    std::string bytes;
    Clock::time_point at;
  };
  std::vector<write> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<write> writes_;
  int in_[2] = {-1, -1}, resize_[2] = {-1, -1};
};

// The chat model as the runtime runs it, with the running turn's timers started (the
// spinner and the elapsed-time tick), as a turn's start starts them.
class spinningChat final : public tui::Model {
 public:
  explicit spinningChat(std::shared_ptr<cli::chatTUI> m) : m_(std::move(m)) {}
  tui::Cmd Init() override { return tui::Batch({m_->Init(), m_->runningTimers()}); }
  tui::Cmd Update(const tui::Msg& msg) override { return m_->Update(msg); }
  tui::Frame View() override { return m_->View(); }

 private:
  std::shared_ptr<cli::chatTUI> m_;
};

// Where the typed text first shows in the input box: the index of the first write after
// which the screen holds typed.
size_t firstShowing(const std::vector<StampingConsole::write>& writes, size_t from,
                    testsupport::TermEmulator& term, const std::string& typed) {
  for (size_t i = from; i < writes.size(); ++i) {
    term.Feed(writes[i].bytes);
    for (const std::string& row : term.Rows()) {
      if (row.find(typed) != std::string::npos) return i;
    }
  }
  return writes.size();
}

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
    auto console = std::make_shared<StampingConsole>();
    tui::ProgramOptions o;
    o.console = console;
    tui::Program program(std::make_shared<spinningChat>(chat), o);
    std::jthread runner([&] { (void)program.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first frames and the start-up git read settle

    std::vector<Clock::time_point> typedAt;
    std::string typed;
    for (int k = 0; k < keys; ++k) {
      typedAt.push_back(console->Type(static_cast<char>('a' + k % 26)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    program.Quit();
    runner.join();

    const auto writes = console->Writes();
    testsupport::TermEmulator term(kWidth, kHeight);
    size_t w = 0;
    for (int k = 0; k < keys; ++k) {
      typed += static_cast<char>('a' + k % 26);
      // The input box shows the newest characters; compare the last 20 typed.
      const std::string tail = typed.size() > 20 ? typed.substr(typed.size() - 20) : typed;
      while (w < writes.size() && writes[w].at < typedAt[static_cast<size_t>(k)]) term.Feed(writes[w++].bytes);
      const size_t shown = firstShowing(writes, w, term, tail);
      if (shown == writes.size()) {
        state.SkipWithError("a typed key never showed");
        return;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(writes[shown].at - typedAt[static_cast<size_t>(k)]).count());
      w = shown + 1;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_TypingLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
