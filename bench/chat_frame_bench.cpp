// The chat model at scale: 100,000 wrapped lines in slots of varied length with colour
// spans, wrapped once and then kept per slot. Each iteration is one update of the chat
// screen (a spinner tick, a status change, a one-line scroll, a streamed delta replacing
// the live answer slot, or a new slot) followed by the layout step, View and the runtime's
// renderer into memory, at 80x24 and 200x60. A full re-wrap after a width change is
// measured on its own.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "tui/msg.h"
#include "tui/renderer.h"
#include "tui/spinner.h"

namespace {

using namespace tarnwick;

constexpr size_t kWrappedLines = 100000;

// One slot of n sentences with bold, italic and coloured spans and a CJK word.
std::string slotText(std::mt19937& rng, int sentences) {
  static const char* const kWords[] = {"the", "model", "streams", "an", "answer", "with", "words",
                                       "of", "varied", "length", "and", "你好世界", "spans"};
  std::string s;
  for (int i = 0; i < sentences; ++i) {
    switch (rng() % 5) {
      case 0: s += "\x1b[1m"; break;
      case 1: s += "\x1b[3m"; break;
      case 2: s += "\x1b[38;2;116;184;122m"; break;
      case 3: s += "\x1b[38;5;173m"; break;
      default: break;
    }
    const int words = 4 + static_cast<int>(rng() % 24);
    for (int w = 0; w < words; ++w) {
      s += kWords[rng() % std::size(kWords)];
      s += ' ';
    }
    s += "\x1b[0m";
    if (rng() % 4 == 0) s += '\n';
  }
  return s;
}

// A model of w x h whose transcript wraps to at least kWrappedLines lines, with a live
// answer slot at the end.
struct Chat {
  Chat(int w, int h) : renderer([this](std::string_view b) { sink.assign(b); }) {
    cli::InitTheme();
    cli::colorEnabled = true;
    cli::refreshCLIStyles();
    m.Update(tui::WindowSizeMsg{w, h});
    std::mt19937 rng(7);
    while (m.wrappedLines.size() < kWrappedLines) {
      for (int i = 0; i < 500; ++i) {
        const int kind = static_cast<int>(rng() % 4);
        m.commitLine(kind == 0 ? cli::dim("  · a notice") : slotText(rng, kind == 3 ? 30 : 1 + kind * 3));
        if (kind == 3) m.commitSpacer();
      }
      m.layout();
    }
    m.commitLine(answer);
    m.answerIdx = static_cast<int>(m.transcript.size()) - 1;
    m.state = 1;
    m.layout();
    renderer.Resize(w, h);
    renderer.Start();
    frame();
  }
  void frame() {
    m.layout();
    renderer.Render(m.View());
    benchmark::DoNotOptimize(sink);
  }

  cli::chatTUI m;
  std::string answer = "The answer so far";
  std::string sink;
  tui::Renderer renderer;
};

enum Update { kSpinner, kStatus, kScroll, kDelta, kNewSlot };

void BM_ChatFrame(benchmark::State& state) {
  const auto kind = static_cast<Update>(state.range(0));
  Chat c(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  int tag = 0, n = 0;
  for (auto _ : state) {
    switch (kind) {
      case kSpinner:
        (void)c.m.spinner.Update(tui::SpinnerTickMsg{c.m.spinner.ID(), tag++, {}});
        break;
      case kStatus:
        c.m.elapsed = ++n;
        c.m.turnTokens += 17;
        break;
      case kScroll:
        c.m.viewport.ScrollUp(1);
        if (c.m.viewport.AtTop()) c.m.viewport.GotoBottom();
        break;
      case kDelta:
        c.answer += (++n % 9 == 0) ? "\n" : " \x1b[1mmore\x1b[0m words";
        if (c.answer.size() > 4000) c.answer = "The answer so far";
        c.m.replaceSlot(c.m.answerIdx, c.answer);
        break;
      case kNewSlot:
        c.m.commitLine("\x1b[38;5;173m●\x1b[0m a new slot " + std::to_string(++n));
        break;
    }
    c.frame();
  }
  state.counters["lines"] = static_cast<double>(c.m.wrappedLines.size());
}

void frameArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"update", "w", "h"});
  for (int kind = kSpinner; kind <= kNewSlot; ++kind) {
    b->Args({kind, 80, 24});
    b->Args({kind, 200, 60});
  }
}
BENCHMARK(BM_ChatFrame)->Apply(frameArgs)->Unit(benchmark::kMicrosecond);

// The transcript window alone (rows, selection, scrollbar), scrolled one line per frame.
void BM_TranscriptWindow(benchmark::State& state) {
  Chat c(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    c.m.viewport.ScrollUp(1);
    if (c.m.viewport.AtTop()) c.m.viewport.GotoBottom();
    std::string rows = c.m.renderTranscript();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TranscriptWindow)->Args({80, 24})->Args({200, 60})->Unit(benchmark::kMicrosecond);

// The whole transcript wrapped again after the width changed, then one frame.
void BM_RewrapAfterWidthChange(benchmark::State& state) {
  Chat c(80, 24);
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    c.m.Update(tui::WindowSizeMsg{wide ? 81 : 80, 24});
    c.renderer.Resize(wide ? 81 : 80, 24);
    c.frame();
  }
  state.counters["lines"] = static_cast<double>(c.m.wrappedLines.size());
}
BENCHMARK(BM_RewrapAfterWidthChange)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
