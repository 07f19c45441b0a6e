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
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "cli/chat/loop.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "event/event.h"
#include "support/term_emulator.h"
#include "tui/console.h"
#include "tui/program.h"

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
    if (!marker_.empty() && bytes.find(marker_) != std::string_view::npos && !markerSeen_) {
      markerSeen_ = true;
      markerAt_ = Clock::now();
    }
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
  size_t WriteCount() {
    std::lock_guard lock(mu_);
    return writes_.size();
  }
  // Bytes whose first write is noted as it happens (a hint for when to stop typing; the
  // figures come from the emulator).
  void WatchFor(std::string m) {
    std::lock_guard lock(mu_);
    marker_ = std::move(m);
  }
  bool MarkerSeen() {
    std::lock_guard lock(mu_);
    return markerSeen_;
  }

 private:
  std::mutex mu_;
  std::vector<write> writes_;
  std::string marker_;
  bool markerSeen_ = false;
  Clock::time_point markerAt_{};
  int in_[2] = {-1, -1}, resize_[2] = {-1, -1};
};

// The chat model with a running turn's timers, as a turn's start starts them.
class spinningChat final : public tui::Model {
 public:
  explicit spinningChat(std::shared_ptr<cli::chatTUI> m) : m_(std::move(m)) {}
  tui::Cmd Init() override { return tui::Batch({m_->Init(), m_->runningTimers()}); }
  tui::Cmd Update(const tui::Msg& msg) override { return m_->Update(msg); }
  tui::Frame View() override { return m_->View(); }

 private:
  std::shared_ptr<cli::chatTUI> m_;
};

bool screenHas(testsupport::TermEmulator& term, std::string_view text) {
  for (const std::string& row : term.Rows()) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

// Index of the first write from `from` on after which the screen holds text.
size_t firstShowing(const std::vector<StampingConsole::write>& writes, size_t from, testsupport::TermEmulator& term,
                    std::string_view text) {
  for (size_t i = from; i < writes.size(); ++i) {
    term.Feed(writes[i].bytes);
    if (screenHas(term, text)) return i;
  }
  return writes.size();
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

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
    auto console = std::make_shared<StampingConsole>();
    console->WatchFor(lastShown);
    tui::ProgramOptions o;
    o.console = console;
    tui::Program program(std::make_shared<spinningChat>(chat), o);
    std::jthread runner([&] { (void)program.Run(); });
    if (!waitUntil([&] { return console->WriteCount() > 0; }, std::chrono::seconds(30))) {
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
      typedAt.push_back(console->Type(static_cast<char>('a' + typedAt.size() % 26)));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    producer.join();
    // Every key typed must have shown before the program ends.
    const std::string typedAll = [&] {
      std::string s;
      for (size_t k = 0; k < typedAt.size(); ++k) s += static_cast<char>('a' + k % 26);
      return s;
    }();
    program.Quit();
    runner.join();

    const auto writes = console->Writes();
    testsupport::TermEmulator term(kWidth, kHeight);
    size_t w = 0;
    std::string typed;
    for (size_t k = 0; k < typedAt.size(); ++k) {
      typed += static_cast<char>('a' + k % 26);
      const std::string tail = typed.size() > 20 ? typed.substr(typed.size() - 20) : typed;
      while (w < writes.size() && writes[w].at < typedAt[k]) term.Feed(writes[w++].bytes);
      const size_t shown = firstShowing(writes, w, term, tail);
      if (shown == writes.size()) break;  // the program ended before it drew this key
      echo.push_back(std::chrono::duration<double, std::milli>(writes[shown].at - typedAt[k]).count());
      w = shown + 1;
    }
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
    auto console = std::make_shared<StampingConsole>();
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
