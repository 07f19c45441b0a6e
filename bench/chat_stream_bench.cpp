// The chat screen while a long answer streams, and its first frame over a huge stored
// message. The chat model runs in the terminal UI runtime on an in-memory console that
// stamps every write with the time it ended; the writes are replayed through a terminal
// emulator afterwards, so the measuring costs the program nothing.
//
// BM_StreamParagraphs: an answer of 20,000 one-line paragraphs arrives as 64-byte text
// deltas, all queued at once (as a fast local server sends them), then the message end.
// While it streams a key is typed every 25 ms. The stream runs kStreamRounds times, so the
// echo figures rest on enough keys. Reported: the time from the message end to the first
// write that shows the last paragraph (the slowest round), and the keystroke echo median
// and 90th percentile over the keys typed until then in every round.
//
// BM_ContinueHugeMessage: the chat as `chat --continue` builds it over a conversation
// whose answer is 20 MB of text. Reported: the time from the start to the first write
// that shows the message's text (a frame drawn before the real size is known shows none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "cli/chat/loop.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "event/event.h"
#include "stamping_console.h"
#include "support/term_emulator.h"
#include "tui/program.h"

namespace {

using namespace tarnwick;
using benchchat::Clock;
using benchchat::firstShowing;
using benchchat::StampingConsole;
using benchchat::waitUntil;

constexpr int kWidth = 100, kHeight = 30;

event::Event textEvent(event::Kind kind, std::string text) {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

constexpr int kParagraphs = 20000;
constexpr int kStreamRounds = 12;

std::string paragraphText(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "line %05d\n\n", i);
  return buf;
}

void BM_StreamParagraphs(benchmark::State& state) {
  cli::InitTheme();
  cli::colorEnabled = true;
  std::string answer;
  for (int i = 0; i < kParagraphs; ++i) answer += paragraphText(i);
  answer += "the end of the answer";
  const std::string lastShown = "the end of the answer";
  std::vector<double> echo;
  double shownAfterEnd = 0;
  for (auto _ : state) {
    base::Channel<event::Event> ch(1 << 16);
    std::shared_ptr<cli::chatTUI> chat = cli::newChatTUI(nullptr, "", ch, kWidth);
    chat->state = 1;
    auto console = std::make_shared<StampingConsole>(kWidth, kHeight);
    console->WatchFor(lastShown);
    tui::ProgramOptions o;
    o.console = console;
    tui::Program program(std::make_shared<benchchat::SpinningChat>(chat), o);
    std::jthread runner([&] { (void)program.Run(); });
    if (!waitUntil([&] { return console->WriteCount() > 0; }, std::chrono::seconds(30))) {
      program.Quit();  // the runner joins when it goes out of scope
      state.SkipWithError("no first frame");
      return;
    }
    std::atomic<bool> sent{false};
    Clock::time_point endSentAt;
    std::jthread producer([&] {
      for (size_t at = 0; at < answer.size(); at += 64) {
        (void)ch.Send(base::Context::Background(), textEvent(event::Kind::kText, answer.substr(at, 64)));
      }
      (void)ch.Send(base::Context::Background(), textEvent(event::Kind::kMessage, ""));
      endSentAt = Clock::now();
      sent = true;
    });
    std::vector<Clock::time_point> typedAt;
    const auto limit = Clock::now() + std::chrono::seconds(300);
    while (!(sent && console->MarkerSeen()) && Clock::now() < limit && typedAt.size() < 12000) {
      typedAt.push_back(console->Type(benchchat::typedKey(typedAt.size())));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    producer.join();
    program.Quit();
    runner.join();

    const auto writes = console->Writes();
    // Keys the program ended before drawing are left out.
    const std::vector<double> round = benchchat::echoTimes(writes, typedAt, kWidth, kHeight);
    echo.insert(echo.end(), round.begin(), round.end());
    testsupport::TermEmulator screen(kWidth, kHeight);
    size_t i = 0;
    while (i < writes.size() && writes[i].at < endSentAt) screen.Feed(writes[i++].bytes);
    const size_t end = firstShowing(writes, i, screen, lastShown);
    if (end == writes.size()) {
      state.SkipWithError("the last paragraph never showed");
      return;
    }
    shownAfterEnd = std::max(shownAfterEnd, std::chrono::duration<double, std::milli>(writes[end].at - endSentAt).count());
  }
  std::sort(echo.begin(), echo.end());
  state.counters["shown_after_last_byte_ms"] = shownAfterEnd;
  state.counters["keys"] = static_cast<double>(echo.size());
  if (!echo.empty()) {
    state.counters["echo_median_ms"] = echo[echo.size() / 2];
    state.counters["echo_p90_ms"] = echo[std::min(echo.size() - 1, echo.size() * 9 / 10)];
    state.counters["echo_max_ms"] = echo.back();
  }
}
BENCHMARK(BM_StreamParagraphs)->Iterations(kStreamRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContinueHugeMessage(benchmark::State& state) {
  cli::InitTheme();
  cli::colorEnabled = true;
  // 20 MB of prose: lines of about 100 bytes in paragraphs of five lines.
  std::string text;
  for (int i = 0; text.size() < 20u << 20; ++i) {
    text += "huge message line " + std::to_string(i) + " with some words to wrap across the screen width, more or less";
    text += i % 5 == 4 ? "\n\n" : "\n";
  }
  double firstFrame = 0;
  for (auto _ : state) {
    std::shared_ptr<cli::chatTUI> chat = cli::newChatTUI(nullptr, "", std::nullopt, kWidth);
    chat->history = {provider::Message{.Role = std::string(provider::kRoleUser), .Content = std::string("go")},
                     provider::Message{.Role = std::string(provider::kRoleAssistant), .Content = text}};
    auto console = std::make_shared<StampingConsole>(kWidth, kHeight);
    console->WatchFor("huge message line");
    tui::ProgramOptions o;
    o.console = console;
    tui::Program program(chat, o);
    const Clock::time_point start = Clock::now();
    std::jthread runner([&] { (void)program.Run(); });
    const bool seen = waitUntil([&] { return console->MarkerSeen(); }, std::chrono::seconds(120));
    program.Quit();
    runner.join();
    if (!seen) {
      state.SkipWithError("the message never showed");
      return;
    }
    const auto writes = console->Writes();
    testsupport::TermEmulator term(kWidth, kHeight);
    const size_t at = firstShowing(writes, 0, term, "huge message line");
    if (at == writes.size()) {
      state.SkipWithError("the message never showed on the emulated screen");
      return;
    }
    firstFrame = std::chrono::duration<double, std::milli>(writes[at].at - start).count();
  }
  state.counters["first_frame_ms"] = firstFrame;
}
BENCHMARK(BM_ContinueHugeMessage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
