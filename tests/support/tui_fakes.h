// Test doubles for the program: a console of pipes that feeds what the program writes
// into an emulated terminal, a clock that moves only when the test moves it, and a model
// that records what it is given.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/term_emulator.h"
#include "tui/clock.h"
#include "tui/console.h"
#include "tui/program.h"

namespace tarnwick::tui::testing {

constexpr auto kBound = std::chrono::seconds(20);

class FakeConsole final : public Console {
 public:
  FakeConsole(int w, int h) : w_(w), h_(h), term_(w, h) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(resize_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  }
  ~FakeConsole() override {
    for (int fd : {in_[0], in_[1], resize_[0], resize_[1]}) ::close(fd);
  }

  base::Status EnterRaw() override { return record("raw"); }
  base::Status RestoreMode() override { return record("restore"); }
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    written_ += bytes;
    term_.Feed(bytes);
    return {};
  }
  std::expected<platform::WindowSize, base::Error> Size() override {
    std::lock_guard lock(mu_);
    return platform::WindowSize{w_, h_};
  }
  int InputFd() const override { return in_[0]; }
  int ResizeFd() const override { return resize_[0]; }
  void DrainResize() override {
    char buf[16];
    while (::read(resize_[0], buf, sizeof buf) > 0) {
    }
  }
  void SetRestoreBytes(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    restoreBytes_ = bytes;
  }
  void Stop() override { (void)record("stop"); }

  // What the test does to the terminal.
  void Type(std::string_view bytes) { (void)!::write(in_[1], bytes.data(), bytes.size()); }
  void CloseInput() {
    ::close(in_[1]);
    in_[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  void Resize(int w, int h) {
    {
      std::lock_guard lock(mu_);
      w_ = w;
      h_ = h;
    }
    (void)!::write(resize_[1], "x", 1);
  }

  std::string Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string RestoreBytes() const {
    std::lock_guard lock(mu_);
    return restoreBytes_;
  }
  /// Runs f on the emulated terminal under the lock.
  template <class F>
  auto WithTerm(F f) const {
    std::lock_guard lock(mu_);
    return f(term_);
  }

 private:
  base::Status record(const char* what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
    return {};
  }

  mutable std::mutex mu_;
  int w_, h_;
  testsupport::TermEmulator term_;
  std::string written_, restoreBytes_;
  std::vector<std::string> calls_;
  int in_[2] = {-1, -1}, resize_[2] = {-1, -1};
};

using FakeClock = ::tarnwick::testsupport::FakeClock;

/// A model whose Init and Update are set by the test; records every message by a
/// description and lets the test wait for what it expects.
class ScriptModel final : public Model {
 public:
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> onUpdate;
  std::function<Frame()> view;

  Cmd Init() override { return init ? init() : nullptr; }
  Cmd Update(const Msg& msg) override {
    Cmd c = onUpdate ? onUpdate(msg) : nullptr;
    std::lock_guard lock(mu_);
    ++updates_;
    log_.push_back(describe(msg));
    cv_.notify_all();
    return c;
  }
  Frame View() override {
    {
      std::lock_guard lock(mu_);
      ++views_;
    }
    if (view) return view();
    return Frame{"view", std::nullopt, false, MouseMode::kNone};
  }

  static std::string describe(const Msg& m) {
    if (const auto* k = m.As<KeyMsg>()) return "key " + k->String();
    if (const auto* w = m.As<WindowSizeMsg>()) {
      return "size " + std::to_string(w->width) + "x" + std::to_string(w->height);
    }
    if (const auto* s = m.As<std::string>()) return *s;
    if (const auto* p = m.As<PasteMsg>()) return "paste " + p->text;
    if (const auto* mm = m.As<MouseMsg>()) return "mouse " + mm->String();
    return "other";
  }

  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  int Views() const {
    std::lock_guard lock(mu_);
    return views_;
  }
  /// Waits until the log holds entry (times times).
  bool WaitFor(const std::string& entry, long times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound,
                        [&] { return std::count(log_.begin(), log_.end(), entry) >= times; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  int updates_ = 0, views_ = 0;
};

}  // namespace tarnwick::tui::testing
