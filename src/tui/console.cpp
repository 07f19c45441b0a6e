/*
 * Backs Console with the process's terminal through platform calls. raw_ holds the mode state, and
 * saved_ records that a first Enter succeeded, which decides the path EnterRaw takes.
 */
#include "tui/console.h"

#include "platform/terminal.h"

namespace tarnwick::tui {
namespace {

class TerminalConsole final : public Console {
 public:
  TerminalConsole(int in, int out) : in_(in), out_(out) {}

  base::Status EnterRaw() override {
    if (!platform::IsTerminal(in_))
      return base::Fail(base::NewError("tui: input is not a terminal"));
    // Already raw means nothing to do. If settings were saved before, it uses Reenter; otherwise
    // it makes the first Enter, which saves them.
    return raw_.Active() ? base::Status() : saved_ ? raw_.Reenter() : enterFirst();
  }
  base::Status RestoreMode() override { return raw_.Restore(); }
  base::Status Write(std::string_view bytes) override { return platform::WriteAll(out_, bytes); }
  std::expected<platform::WindowSize, base::Error> Size() override {
    return platform::TerminalSize(out_);
  }
  int InputFd() const override { return in_; }
  int ResizeFd() const override { return platform::ResizeNotifier(); }
  void DrainResize() override { platform::DrainResizeNotifier(); }
  void SetRestoreBytes(std::string_view bytes) override {
    if (bytes.empty()) {
      platform::DisarmEmergencyRestore();
    } else {
      platform::ArmEmergencyRestore(out_, bytes);
    }
  }
  void Stop() override { platform::StopProcess(); }

 private:
  base::Status enterFirst() {
    auto st = raw_.Enter(in_);
    // saved_ is set only on success, so a failed first attempt is retried with Enter, not Reenter.
    if (st) saved_ = true;
    return st;
  }

  int in_, out_;
  platform::RawMode raw_;
  bool saved_ = false;
};

}  // namespace

std::shared_ptr<Console> NewTerminalConsole(int inFd, int outFd) {
  return std::make_shared<TerminalConsole>(inFd, outFd);
}

}  // namespace tarnwick::tui
