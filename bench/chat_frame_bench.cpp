// The chat screen's frame over a long transcript (chat_transcript.h: 100,000 lines). Each
// iteration is one message through the model's Update (its layout step included), then
// View and the runtime's renderer into memory, at 80x24 and 200x60. The messages: a key
// typed into the input, a streamed text event that replaces the live answer, an event that
// adds a new transcript element, a spinner tick and a one-line scroll. A width change,
// which wraps the whole transcript again, is measured on its own.
#include <benchmark/benchmark.h>

#include <string>

#include "chat_transcript.h"
#include "cli/chat/loop.h"
#include "cli/chat/messages.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "tui/input.h"
#include "tui/msg.h"
#include "tui/renderer.h"
#include "tui/spinner.h"

namespace {

using namespace tarnwick;

cli::agentEventMsg eventOf(event::Kind kind, std::string text) {
  cli::agentEventMsg m;
  m.Kind = kind;
  m.Text = std::move(text);
  return m;
}

// A model of w x h over the long transcript while a turn runs, drawn once.
struct Chat {
  Chat(int w, int h) : renderer([this](std::string_view b) { sink.assign(b); }) {
    cli::InitTheme();
    cli::colorEnabled = true;
    cli::refreshCLIStyles();
    (void)m.Update(tui::WindowSizeMsg{w, h});
    benchchat::fillTranscript(m);
    m.state = 1;
    (void)m.Update(eventOf(event::Kind::kTurnStarted, ""));
    renderer.Resize(w, h);
    renderer.Start();
    draw();
  }
  void step(const tui::Msg& msg) {
    (void)m.Update(msg);
    draw();
  }
  void draw() {
    renderer.Render(m.View());
    benchmark::DoNotOptimize(sink);
  }

  // As the chat command builds it, without a controller.
  std::unique_ptr<cli::chatTUI> owned = cli::newChatTUI(nullptr, "", std::nullopt, 80);
  cli::chatTUI& m = *owned;
  std::string sink;
  tui::Renderer renderer;
};

enum Update { kKey, kDelta, kNewElement, kSpinner, kScroll };

// Paragraphs of one streamed answer before it is closed (outside the timing) and the next
// one begins, so the live answer stays a few kilobytes long.
constexpr int kParagraphsPerAnswer = 30;

void BM_ChatFrame(benchmark::State& state) {
  const auto kind = static_cast<Update>(state.range(0));
  Chat c(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const tui::KeyMsg key{"a", "a"};
  int tag = 0, n = 0;
  for (auto _ : state) {
    switch (kind) {
      case kKey:
        if (c.m.input.Length() >= 200) c.m.input.Reset();
        c.step(key);
        break;
      case kDelta:
        // A paragraph ends with each event, so each one renders the answer anew.
        c.step(eventOf(event::Kind::kText, "The model streams **one more** paragraph " + std::to_string(++n) + ".\n\n"));
        if (n % kParagraphsPerAnswer == 0) {
          state.PauseTiming();
          c.step(eventOf(event::Kind::kMessage, ""));
          state.ResumeTiming();
        }
        break;
      case kNewElement:
        c.step(eventOf(event::Kind::kNotice, "a new element " + std::to_string(++n)));
        break;
      case kSpinner:
        c.step(tui::SpinnerTickMsg{c.m.spinner.ID(), tag++, {}});
        break;
      case kScroll:
        c.m.viewport.ScrollUp(1);
        if (c.m.viewport.AtTop()) c.m.viewport.GotoBottom();
        c.step(cli::balanceMsg{});
        break;
    }
  }
  state.counters["lines"] = static_cast<double>(c.m.wrappedLines.size());
}

void frameArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"update", "w", "h"});
  for (int kind = kKey; kind <= kScroll; ++kind) {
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

// A resize: the whole transcript wrapped again at the new width, then one frame.
void BM_Resize(benchmark::State& state) {
  Chat c(80, 24);
  bool wide = false;
  for (auto _ : state) {
    wide = !wide;
    c.renderer.Resize(wide ? 81 : 80, 24);
    c.step(tui::WindowSizeMsg{wide ? 81 : 80, 24});
  }
  state.counters["lines"] = static_cast<double>(c.m.wrappedLines.size());
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
