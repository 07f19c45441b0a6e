// Terminals on POSIX systems: termios for raw mode, TIOCGWINSZ for the size, a self-pipe
// for SIGWINCH, and async-signal-safe restore paths for abnormal ends.
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/raise_default.h"

namespace tarnwick::platform {
namespace {

// Builds "op: <strerror text>" from an errno value captured by the caller before anything else
// could change it.
base::Error errnoError(std::string_view op, int err) {
  return base::NewError(std::string(op) + ": " + std::strerror(err));
}

// What the emergency restore needs, in storage that signal handlers may read.
constexpr size_t kMaxRestoreBytes = 1024;
// The atomics mark what a handler may use. inFd and settings are plain fields, written only while
// haveSettings is false; bytes is written only while length is 0, so a handler never reads a
// half-copied value.
struct EmergencyState {
  std::atomic<bool> armed{false};
  std::atomic<bool> haveSettings{false};
  int inFd = -1;
  struct termios settings {};
  std::atomic<int> outFd{-1};
  char bytes[kMaxRestoreBytes] = {};
  std::atomic<size_t> length{0};
  std::atomic<bool> ran{false};
};
// A plain global, so the handlers reach it without allocation or locks.
EmergencyState emergency;

// These get the restore handler whatever their disposition was before, unlike the ending signals
// below.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Signals whose default action also ends the process. Caught only while that default is
// in place, so an ignored signal (nohup, a parent's choice) or someone else's handler is
// left as it is. Interrupt, terminate and hang-up belong to the signal layer, which
// restores the terminal through its subscribers; SIGPIPE is ignored there.
constexpr int kEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGXCPU, SIGXFSZ, SIGSYS,    SIGTRAP, SIGIO,     SIGPWR,
#ifdef SIGSTKFLT
                                  SIGSTKFLT
#endif
};
std::once_flag handlersOnce;
// Kept so that onTerminate can pass control on to whatever terminate handler was set before.
std::terminate_handler previousTerminate = nullptr;

// Only async-signal-safe calls: tcsetattr and write.
void runEmergencyRestore() {
  // Does nothing until ArmEmergencyRestore has run. The exchange lets only the first caller go on,
  // so when atexit, terminate and a signal all fire, such as abort raising SIGABRT inside
  // onTerminate, the restore still runs once.
  if (!emergency.armed.load() || emergency.ran.exchange(true)) return;
  if (emergency.haveSettings.load()) ::tcsetattr(emergency.inFd, TCSANOW, &emergency.settings);
  int out = emergency.outFd.load();
  size_t len = emergency.length.load();
  size_t done = 0;
  // Resumes after partial writes and interruptions; a failed or zero-length write gives up, since
  // nothing else can be done from a handler.
  while (out >= 0 && done < len) {
    ssize_t n = ::write(out, emergency.bytes + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// After the restore, the default action is re-raised, so the process ends with the signal's usual
// status (a core dump for SIGSEGV, for example) rather than returning into the faulting code.
extern "C" void onFatalSignal(int sig) {
  runEmergencyRestore();
  RaiseWithDefaultAction(sig);
}

extern "C" void onExit() { runEmergencyRestore(); }

// std::terminate must not return, so abort follows if the previous handler does return.
void onTerminate() {
  runEmergencyRestore();
  if (previousTerminate) previousTerminate();
  std::abort();
}

void installHandlers() {
  std::call_once(handlersOnce, [] {
    std::atexit(onExit);
    previousTerminate = std::set_terminate(onTerminate);
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_handler = onFatalSignal;
      sigemptyset(&sa.sa_mask);
      // SA_NODEFER keeps the signal from being blocked while its own handler runs.
      sa.sa_flags = SA_NODEFER;
      ::sigaction(sig, &sa, nullptr);
    }
    // The old disposition is checked first: a failed query, an SA_SIGINFO handler (whose function
    // lives in the same union as sa_handler) or anything other than SIG_DFL leaves the signal
    // alone.
    auto catchIfDefault = [](int sig) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
          old.sa_handler != SIG_DFL)
        return;
      struct sigaction sa {};
      sa.sa_handler = onFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_NODEFER;
      ::sigaction(sig, &sa, nullptr);
    };
    for (int sig : kEndingSignals) catchIfDefault(sig);
    // SIGRTMIN and SIGRTMAX are values read at run time, not constants, so the real-time range is
    // walked in a loop.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) catchIfDefault(sig);
  });
}

// The SIGWINCH self-pipe: the handler only writes one byte (non-blocking).
std::atomic<int> resizeWriteFd{-1};
// Set once inside resizeOnce and never closed; it stays -1 when the pipe could not be made.
int resizeReadFd = -1;
std::once_flag resizeOnce;

// errno is saved and restored, so the interrupted code sees its own value. On a full pipe the
// write fails harmlessly, because the read end is already readable.
extern "C" void onWindowChange(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(resizeWriteFd.load(), &b, 1);
  errno = saved;
}

// Both ends are non-blocking, so a handler never blocks on a full pipe and a drain never blocks on
// an empty one. On failure both are set to -1, which callers read as "no pipe".
bool makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds[0] = fds[1] = -1;
    return false;
  }
  return true;
}

// Reads until the non-blocking read returns 0 or fails with EAGAIN on the empty pipe; a negative
// fd does nothing.
void drainFd(int fd) {
  char buf[64];
  while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::expected<WindowSize, base::Error> TerminalSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return base::Fail(errnoError("terminal size", errno));
  // Some terminals answer the query with zeros; that is reported as an error instead of passing on
  // a 0×0 size.
  if (ws.ws_col == 0 || ws.ws_row == 0)
    return base::Fail(base::NewError("terminal size: the terminal reports no size"));
  return WindowSize{ws.ws_col, ws.ws_row};
}

struct RawMode::Saved {
  struct termios settings {};
};

RawMode::RawMode() : saved_(std::make_unique<Saved>()) {}

RawMode::RawMode(bool keepOutput) : saved_(std::make_unique<Saved>()), keepOutput_(keepOutput) {}

// The destructor cannot report a failed restore, so the status is dropped.
RawMode::~RawMode() { (void)Restore(); }

// fd_ is set only after the settings were read, so Reenter refuses to run when Enter failed or
// never ran.
base::Status RawMode::Enter(int fd) {
  if (::tcgetattr(fd, &saved_->settings) != 0) return base::Fail(errnoError("raw mode", errno));
  fd_ = fd;
  return Reenter();
}

base::Status RawMode::Reenter() {
  if (fd_ < 0) return base::Fail(base::NewError("raw mode: no saved settings"));
  struct termios raw = saved_->settings;
  // Clearing ICRNL keeps CR distinct from LF, IXON frees Ctrl+S and Ctrl+Q, and clearing ISIG
  // below makes Ctrl+C and Ctrl+Z arrive as plain bytes.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  if (!keepOutput_) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  // CSIZE is cleared first, because CS8 only sets bits within that field.
  raw.c_cflag |= CS8;
  // Each read then blocks until at least one byte arrives, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return base::Fail(errnoError("raw mode", errno));
  active_ = true;
  // The flag goes false before inFd and settings are copied and true only afterwards, so a signal
  // arriving in between skips tcsetattr instead of reading a half-written termios.
  emergency.haveSettings.store(false);
  emergency.inFd = fd_;
  emergency.settings = saved_->settings;
  emergency.haveSettings.store(true);
  return {};
}

base::Status RawMode::Restore() {
  if (!active_) return {};
  // active_ is cleared before the call, so a failed restore is not retried by the destructor;
  // haveSettings is also cleared, so the emergency path will not reapply these settings later.
  active_ = false;
  emergency.haveSettings.store(false);
  if (::tcsetattr(fd_, TCSANOW, &saved_->settings) != 0)
    return base::Fail(errnoError("restore terminal", errno));
  return {};
}

void ArmEmergencyRestore(int outFd, std::string_view bytes) {
  installHandlers();
  // The bytes are capped at kMaxRestoreBytes: a 1500-byte sequence keeps only its first 1024
  // bytes.
  size_t n = bytes.size() < kMaxRestoreBytes ? bytes.size() : kMaxRestoreBytes;
  // length is zeroed before the copy and set after it, so a handler running meanwhile writes
  // nothing rather than a mix of old and new bytes.
  emergency.length.store(0);
  std::memcpy(emergency.bytes, bytes.data(), n);
  emergency.length.store(n);
  emergency.outFd.store(outFd);
  // Clearing ran lets the restore run again after a new arm; armed is set last, once every field
  // is in place.
  emergency.ran.store(false);
  emergency.armed.store(true);
}

void DisarmEmergencyRestore() { emergency.armed.store(false); }

// The write end is stored before the handler is installed, so the handler always has a valid
// descriptor. When the pipe fails, call_once still completes, so the notifier stays -1 for the
// rest of the process.
int ResizeNotifier() {
  std::call_once(resizeOnce, [] {
    int fds[2];
    if (!makePipe(fds)) return;
    resizeReadFd = fds[0];
    resizeWriteFd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = onWindowChange;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
  });
  return resizeReadFd;
}

void DrainResizeNotifier() { drainFd(resizeReadFd); }

// A failed pipe leaves both descriptors at -1, which Ok reports as false.
WakePipe::WakePipe() { makePipe(fds_); }

WakePipe::~WakePipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

// The write end is non-blocking: when the pipe is full the byte is dropped, but the read end is
// already readable, so the wait still ends.
void WakePipe::Wake() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
}

void WakePipe::Drain() { drainFd(fds_[0]); }

// A timeout returns every entry false. POLLHUP, POLLERR and POLLNVAL count as ready, so the
// caller's next read sees end of input or the error instead of waiting forever.
std::expected<Readiness, base::Error> WaitReadable(int fd0, int fd1, int fd2, int timeoutMs) {
  struct pollfd pfds[3];
  int fds[3] = {fd0, fd1, fd2};
  for (int i = 0; i < 3; ++i) pfds[i] = {fds[i], POLLIN, 0};
  for (;;) {
    int n = ::poll(pfds, 3, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(errnoError("poll", errno));
    Readiness r;
    for (int i = 0; i < 3; ++i) {
      // The fds[i] >= 0 test keeps the descriptors that were left out false.
      r.ready[i] = fds[i] >= 0 && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
    }
    return r;
  }
}

// Only EINTR is retried; EAGAIN on a non-blocking descriptor comes back as an error.
std::expected<size_t, base::Error> ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(errnoError("read", errno));
  }
}

base::Status WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor, a full buffer is waited out with poll and no time limit, after
    // which the write is tried again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return base::Fail(errnoError("write", errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// SIGTSTP gets its default action for a moment so that raise actually stops the process. raise
// returns only after SIGCONT, and then the old disposition is put back.
void StopProcess() {
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &old);
  ::raise(SIGTSTP);
  ::sigaction(SIGTSTP, &old, nullptr);
}

}  // namespace tarnwick::platform
