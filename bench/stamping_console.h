// What the chat benchmarks that run the chat model in the terminal UI runtime share: an
// in-memory console that stamps every write with the time it ended, the chat model with a
// running turn's timers, and the replay of the stamped writes through a terminal emulator
// that measures when each typed key first showed. Measuring afterwards costs the program
// nothing while it runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/chat/model.h"
#include "support/term_emulator.h"
#include "tui/console.h"
#include "tui/program.h"

namespace tarnwick::benchchat {

using Clock = std::chrono::steady_clock;

/// A console in memory of a fixed size that stamps every write with the time it ended.
/// Keys typed with Type reach the program through its input pipe. Thread-safe.
class StampingConsole final : public tui::Console {
 public:
  struct Stamped {
    std::string bytes;
    Clock::time_point at;
  };

  StampingConsole(int width, int height) : width_(width), height_(height) {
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
    if (!marker_.empty() && !markerSeen_ && bytes.find(marker_) != std::string_view::npos)
      markerSeen_ = true;
    return {};
  }
  std::expected<platform::WindowSize, base::Error> Size() override {
    return platform::WindowSize{width_, height_};
  }
  int InputFd() const override { return in_[0]; }
  int ResizeFd() const override { return resize_[0]; }
  void DrainResize() override {}
  void SetRestoreBytes(std::string_view) override {}
  void Stop() override {}

  /// Writes one key into the program's input; returns when it was written.
  Clock::time_point Type(char c) {
    const Clock::time_point at = Clock::now();
    (void)!::write(in_[1], &c, 1);
    return at;
  }
  std::vector<Stamped> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t WriteCount() {
    std::lock_guard lock(mu_);
    return writes_.size();
  }
  /// Bytes whose first write is noted as it happens (a hint for when to stop typing or
  /// waiting; the figures come from the emulator).
  void WatchFor(std::string marker) {
    std::lock_guard lock(mu_);
    marker_ = std::move(marker);
  }
  bool MarkerSeen() {
    std::lock_guard lock(mu_);
    return markerSeen_;
  }

 private:
  const int width_, height_;
  std::mutex mu_;
  std::vector<Stamped> writes_;
  std::string marker_;
  bool markerSeen_ = false;
  int in_[2] = {-1, -1}, resize_[2] = {-1, -1};
};

/// The chat model as the runtime runs it, with the running turn's timers started (the
/// spinner and the elapsed-time tick), as a turn's start starts them.
class SpinningChat final : public tui::Model {
 public:
  explicit SpinningChat(std::shared_ptr<cli::chatTUI> m) : m_(std::move(m)) {}
  tui::Cmd Init() override { return tui::Batch({m_->Init(), m_->runningTimers()}); }
  tui::Cmd Update(const tui::Msg& msg) override { return m_->Update(msg); }
  tui::Frame View() override { return m_->View(); }

 private:
  std::shared_ptr<cli::chatTUI> m_;
};

inline bool screenHas(testsupport::TermEmulator& term, std::string_view text) {
  for (const std::string& row : term.Rows()) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

/// Feeds writes from `from` on into term; the index of the first after which the screen
/// holds text, or writes.size() when none does.
inline size_t firstShowing(const std::vector<StampingConsole::Stamped>& writes, size_t from,
                           testsupport::TermEmulator& term, std::string_view text) {
  for (size_t i = from; i < writes.size(); ++i) {
    term.Feed(writes[i].bytes);
    if (screenHas(term, text)) return i;
  }
  return writes.size();
}

/// The k-th key the benchmarks type: the alphabet over and over.
inline char typedKey(size_t k) { return static_cast<char>('a' + k % 26); }

/// Polls pred until it holds (true) or limit passed (false).
template <class Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// The echo time in ms of each key typed at typedAt[k] (key typedKey(k)): from the key's
/// write to the end of the first write after which the screen shows the newest typed text
/// (the input box shows the newest characters, so the last 20 are compared). Stops at the
/// first key that never showed, so fewer times than keys means the program ended or lost
/// a key before drawing it.
inline std::vector<double> echoTimes(const std::vector<StampingConsole::Stamped>& writes,
                                     const std::vector<Clock::time_point>& typedAt, int width,
                                     int height) {
  std::vector<double> times;
  testsupport::TermEmulator term(width, height);
  size_t w = 0;
  std::string typed;
  for (size_t k = 0; k < typedAt.size(); ++k) {
    typed += typedKey(k);
    const std::string tail = typed.size() > 20 ? typed.substr(typed.size() - 20) : typed;
    while (w < writes.size() && writes[w].at < typedAt[k]) term.Feed(writes[w++].bytes);
    const size_t shown = firstShowing(writes, w, term, tail);
    if (shown == writes.size()) break;
    times.push_back(
        std::chrono::duration<double, std::milli>(writes[shown].at - typedAt[k]).count());
    w = shown + 1;
  }
  return times;
}

}  // namespace tarnwick::benchchat
