// The terminal as the program sees it: raw mode and the way back, writes, the size, the
// descriptors its input reader waits on, and stopping for job control. The real one is
// the process's terminal; tests give the program a console of pipes.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/terminal.h"

namespace tarnwick::tui {

class Console {
 public:
  virtual ~Console() = default;
  /// Raw mode; the first call saves the settings, later calls (after Exec and Suspend)
  /// go back to raw mode from the settings saved first.
  virtual base::Status EnterRaw() = 0;
  /// The settings saved by the first EnterRaw.
  virtual base::Status RestoreMode() = 0;
  virtual base::Status Write(std::string_view bytes) = 0;
  virtual std::expected<platform::WindowSize, base::Error> Size() = 0;
  /// The descriptor keys are read from; -1 when there is no input.
  virtual int InputFd() const = 0;
  /// A descriptor that becomes readable when the size changes; -1 for none.
  virtual int ResizeFd() const = 0;
  virtual void DrainResize() = 0;
  /// What an abnormal end must write to leave the modes that are on; empty turns the
  /// emergency restore off.
  virtual void SetRestoreBytes(std::string_view bytes) = 0;
  /// Stops the process until it is continued (Ctrl+Z).
  virtual void Stop() = 0;
};

/// The process's terminal on the given descriptors (standard input and output by
/// default). EnterRaw fails when the input is not a terminal.
std::shared_ptr<Console> NewTerminalConsole(int inFd = 0, int outFd = 1);

}  // namespace tarnwick::tui
