// The terminal as the operating system offers it: whether a descriptor is a terminal, its
// size, raw mode and the way back, a descriptor that wakes on window-size changes, the
// restore that runs when the program ends abnormally, and stopping the process for job
// control. Everything that drives a terminal goes through here; terminal.cpp is the one
// POSIX file a port replaces.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::platform {

/// True when fd refers to a terminal.
bool IsTerminal(int fd);

struct WindowSize {
  int cols = 0;
  int rows = 0;
};

/// The size of the terminal behind fd. A failed query, or a terminal that reports no
/// size, is an error: the size is never guessed.
std::expected<WindowSize, base::Error> TerminalSize(int fd);

/// Raw mode of one terminal input. Enter saves the settings and switches to raw mode:
/// no canonical mode, echo, signal keys, extended input processing, flow control or CR
/// to LF translation on input, no output post-processing, VMIN 1 and VTIME 0. So Ctrl+C,
/// Ctrl+Z and Ctrl+\ arrive as the bytes 3, 26 and 28, and CR stays distinct from LF.
/// While raw mode is on, the settings are also known to the emergency restore (below).
/// The destructor restores. Used on one thread at a time.
///
/// With keepOutput, the output flags are left as they were: line-oriented drawing that
/// ends lines with a bare line feed relies on the terminal returning the carriage.
class RawMode {
 public:
  RawMode();
  explicit RawMode(bool keepOutput);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  /// Saves fd's settings and switches it to raw mode.
  base::Status Enter(int fd);
  /// Raw mode again with the settings saved by Enter (after Restore).
  base::Status Reenter();
  /// Puts the saved settings back; nothing when raw mode is off.
  base::Status Restore();
  bool Active() const { return active_; }

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  int fd_ = -1;
  bool active_ = false;
  bool keepOutput_ = false;
};

/// The restore for abnormal ends: at exit (atexit), in std::terminate, in handlers for
/// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, and in handlers for every other signal
/// whose default action ends the process (SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, the
/// real-time signals …) while that default is in place. It puts back the settings saved by
/// the RawMode that is on and writes the prepared bytes (the sequences that leave every
/// mode the program turned on) to the output, using only async-signal-safe calls; the
/// signal handlers then re-raise the signal with its default action.
///
/// ArmEmergencyRestore installs the handlers (once per process) and sets the output and
/// the bytes; call it again whenever the modes change. Bytes beyond 1 KiB are cut. The
/// settings are those of the RawMode that is on (none while raw mode is off).
/// DisarmEmergencyRestore turns it off after a normal restore, so nothing is written at
/// exit.
void ArmEmergencyRestore(int outFd, std::string_view bytes);
void DisarmEmergencyRestore();

/// A descriptor that becomes readable after each change of the window size (SIGWINCH,
/// through a self-pipe). Process-wide, made on first use; -1 when it cannot be made.
int ResizeNotifier();
/// Empties the notifier, so the next change makes it readable again.
void DrainResizeNotifier();

/// A pipe whose read end becomes readable when Wake is called: the way to end a wait in
/// WaitReadable from another thread.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool Ok() const { return fds_[0] >= 0; }
  int Fd() const { return fds_[0]; }
  void Wake();
  void Drain();

 private:
  int fds_[2] = {-1, -1};
};

/// Which of up to three descriptors (a negative one is left out) are readable, or have
/// hung up, after waiting at most timeoutMs (negative: no limit). Interrupted waits are
/// resumed.
struct Readiness {
  bool ready[3] = {false, false, false};
};
std::expected<Readiness, base::Error> WaitReadable(int fd0, int fd1, int fd2, int timeoutMs);

/// Reads what is available from fd (at most n bytes); 0 at end of input.
std::expected<size_t, base::Error> ReadSome(int fd, char* buf, size_t n);

/// Writes all of data to fd, resuming after partial writes and interruptions.
base::Status WriteAll(int fd, std::string_view data);

/// Stops the whole process as Ctrl+Z does (SIGTSTP with its default action) and returns
/// once it has been continued.
void StopProcess();

}  // namespace tarnwick::platform
