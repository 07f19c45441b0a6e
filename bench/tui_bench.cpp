// The terminal UI at chat scale: a viewport over 100,000 wrapped lines with SGR spans
// (wrapped once, then cached), where each update either scrolls one line or advances the
// spinner, followed by View and a render at 80×24 into memory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "style/style.h"
#include "style/wrap.h"
#include "tui/renderer.h"
#include "tui/spinner.h"
#include "tui/viewport.h"

namespace {

using namespace tarnwick;

constexpr int kLines = 100000;
constexpr int kWidth = 80, kHeight = 24;

std::string transcript() {
  std::string s;
  for (int i = 0; i < kLines; ++i) {
    s += "\x1b[38;5;173m●\x1b[0m \x1b[1mline " + std::to_string(i) +
         "\x1b[0m some words of a streamed answer with \x1b[3mitalic\x1b[0m and "
         "\x1b[38;2;116;184;122mcoloured\x1b[0m spans that wrap onto a second row at eighty "
         "columns 你好世界\n";
  }
  return s;
}

void BM_WrapTranscriptOnce(benchmark::State& state) {
  std::string text = transcript();
  for (auto _ : state) {
    std::string wrapped = style::WordWrap(text, kWidth - 1);
    benchmark::DoNotOptimize(wrapped);
  }
  state.counters["lines"] = kLines;
}
BENCHMARK(BM_WrapTranscriptOnce)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpdateViewRender(benchmark::State& state) {
  tui::Viewport vp(kWidth - 1, kHeight - 3);
  vp.SetContent(style::WordWrap(transcript(), kWidth - 1));  // the cached wrap
  tui::Spinner spinner;
  std::string sink;
  tui::Renderer renderer([&](std::string_view b) { sink.assign(b); });
  renderer.Resize(kWidth, kHeight);
  renderer.Start();
  style::Style footer = style::Style().Foreground("#858b96");
  int tag = 0;
  bool scroll = true;
  for (auto _ : state) {
    if (scroll) {
      vp.ScrollUp(1);
      if (vp.AtTop()) vp.GotoBottom();
    } else {
      (void)spinner.Update(tui::SpinnerTickMsg{spinner.ID(), tag++, {}});
    }
    scroll = !scroll;
    tui::Frame f;
    f.altScreen = true;
    f.mouse = tui::MouseMode::kCellMotion;
    f.content = vp.View() + "\n" + spinner.View() + footer.Render("working · 12s · 345 tokens") +
                "\n> input line\n" + footer.Render("model · cache 80% · context 12%");
    renderer.Render(f);
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_UpdateViewRender)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
