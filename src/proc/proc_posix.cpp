// Child processes on Linux: a vfork-style clone and exec with a close-on-exec error pipe,
// process groups for tracked children, PR_SET_PDEATHSIG so they die with us, pidfds for
// race-free waiting and signalling, and a /proc walk to find descendants.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/env.h"
#include "proc/proc.h"

namespace tarnwick::proc {

using base::Context;
using base::Error;
using base::ErrorKind;
using base::Fail;

/// A file descriptor closed on destruction. Outside the anonymous namespace, as Process::Impl
/// (a class of the header) holds some.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

namespace {

constexpr int kNiceIncrement = 5;  // roughly Windows' "below normal"

// ---------------------------------------------------------------------------------------
// Small system helpers

std::string errnoText(int err) {
  std::string s = strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

ErrorKind errnoKind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    default:
      return ErrorKind::kGeneric;
  }
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

/// Moves fd above the standard streams so that the child's dup2 calls cannot clobber it.
Fd aboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

/// An eventfd that becomes readable when a context ends, for use in poll sets.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx)
      : fd_(std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))), cb_(ctx, [fd = fd_] {
          uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(fd->get(), &one, sizeof one);
        }) {}
  int fd() const { return fd_->get(); }

 private:
  std::shared_ptr<Fd> fd_;  // shared with the callback, which may outlive this object
  base::ScopedCallback cb_;
};

/// Polls fds plus the context's wake fd. Returns false when the context ended.
bool pollWith(const Context& ctx, const ContextWake& wake, std::vector<pollfd>& fds) {
  fds.push_back({wake.fd(), POLLIN, 0});
  while (true) {
    if (ctx.Done()) return false;
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds.back().revents != 0 || ctx.Done()) return false;
    fds.pop_back();
    return true;
  }
}

// ---------------------------------------------------------------------------------------
// The descendant walk through /proc

/// The parent of pid from /proc/<pid>/stat, or -1 when it is gone.
pid_t parentOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: the fields resume after the last ')'.
  const char* close = strrchr(buf, ')');
  if (!close) return -1;
  char state = 0;
  int ppid = -1;
  if (sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

/// Every process's children, from a walk of all of /proc: the fallback when the kernel
/// does not list children itself. Its cost grows with the processes on the machine.
std::multimap<pid_t, pid_t> childrenByParent() {
  std::multimap<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    pid_t ppid = parentOf(static_cast<pid_t>(pid));
    if (ppid > 0) out.emplace(ppid, static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

/// Appends the pids listed in a /proc/<pid>/task/<tid>/children file; false when the file
/// cannot be read.
bool readChildrenFile(const char* path, std::vector<pid_t>& out) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  if (n < 0) return false;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long pid = strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return true;
}

/// Whether the kernel lists each task's children (/proc/<pid>/task/<tid>/children).
bool kernelListsChildren() {
  static const bool yes = [] {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", ::getpid(), ::getpid());
    return ::access(path, R_OK) == 0;
  }();
  return yes;
}

/// The children of pid: from the kernel's per-thread lists when it keeps them, which
/// costs a file per thread of pid, else from the walk of all of /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  if (kernelListsChildren()) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    if (DIR* dir = ::opendir(path)) {
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char file[96];
        snprintf(file, sizeof file, "/proc/%d/task/%s/children", pid, e->d_name);
        readChildrenFile(file, out);
      }
      ::closedir(dir);
    }
    return out;
  }
  auto all = childrenByParent();
  auto [lo, hi] = all.equal_range(pid);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

/// Processes held through pidfds, so that a signal never reaches a recycled pid.
struct Frozen {
  std::map<pid_t, Fd> procs;
  pid_t unpinned = 0;  // our own child when pidfds are missing; kept unreaped by the caller

  /// Freezes every descendant of root, repeating the walk until no new one appears:
  /// frozen processes cannot start more, and while their parents are frozen too they
  /// stay linked to the tree instead of being handed to init.
  void freezeDescendants(pid_t root) {
    for (int round = 0; round < 32; ++round) {
      std::deque<pid_t> queue{root};
      bool found = false;
      while (!queue.empty()) {
        pid_t parent = queue.front();
        queue.pop_front();
        for (pid_t child : childrenOf(parent)) {
          queue.push_back(child);
          if (!procs.contains(child) && hold(child, parent)) found = true;
        }
      }
      if (!found) return;
    }
  }

  bool hold(pid_t pid, pid_t expectedParent) {
    Fd fd(pidfdOpen(pid));
    if (!fd) return false;
    // The pidfd pins the process; checking the parent again proves it is the one we saw.
    if (parentOf(pid) != expectedParent) return false;
    pidfdSignal(fd.get(), SIGSTOP);
    procs.emplace(pid, std::move(fd));
    return true;
  }

  void killAll() {
    if (unpinned > 0) ::kill(unpinned, SIGKILL);
    for (auto& [pid, fd] : procs) pidfdSignal(fd.get(), SIGKILL);
    procs.clear();
  }
};

// ---------------------------------------------------------------------------------------
// Our own children, told apart from adopted orphans

/// The children this layer started whose Process still waits for them. Any other child of
/// this program is an orphan handed to it (or one whose Process was dropped while it ran):
/// only those may be reaped or ended by pid, so no Process ever loses its child's status.
/// Never destroyed: the exit handler runs after static objects may be gone.
struct OwnChildren {
  std::mutex mu;  // held across fork and insert, so no scan sees our new child unregistered
  std::set<pid_t> pids;
};

OwnChildren& ownChildren() {
  static auto* own = new OwnChildren();
  return *own;
}

/// Set by AdoptOrphans. Until then a child we did not start belongs to whoever forked it
/// (a test harness, say), and we neither reap nor end it.
std::atomic<bool> adopting{false};

void forgetChild(pid_t pid) {
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mu);
  own.pids.erase(pid);
}

/// Our children that are not our own: orphans handed to us. Caller holds ownChildren().mu.
std::vector<pid_t> orphansLocked() {
  std::vector<pid_t> out;
  for (pid_t child : childrenOf(::getpid())) {
    if (!ownChildren().pids.contains(child)) out.push_back(child);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Spawning

/// Everything the child needs, prepared before the clone so that the child only makes
/// async-signal-safe calls.
struct SpawnPlan {
  std::string path;
  std::vector<std::string> argStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  std::array<int, 3> stdio{-1, -1, -1};  // child fd 0..2 sources; -1 keeps ours
  bool tracked = false;
  bool newSession = false;  // the child leads a session (and group) of its own
  bool lowPriority = false;
};

enum ChildStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

/// What the child reads, as plain pointers into the plan. The child shares our memory
/// (CLONE_VM) while we wait for its exec, so it touches nothing else.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null keeps our directory
  int stdio[3];
  bool tracked, newSession, lowPriority;
  pid_t parent;
  int errPipe;
};

// The child runs on a borrowed stack in our address space until execve. It makes raw
// system calls only: no libc state, no sanitizer interceptor (which would write the
// parent's bookkeeping). errno is the parent thread's; the parent, stopped meanwhile,
// does not read it after the clone.
#define TW_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

/// The kernel's sigaction record on x86-64 and aarch64 (no restorer needed for SIG_DFL).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] TW_CHILD_CODE void childFail(int errPipe, int stage, int err) {
  int msg[2] = {stage, err};
  ::syscall(SYS_write, errPipe, msg, sizeof msg);
  for (;;) ::syscall(SYS_exit_group, 127);
}

TW_CHILD_CODE int runChild(void* raw) {
  const ChildArgs& a = *static_cast<const ChildArgs*>(raw);
  // With every signal blocked by the parent, put each disposition back to the default
  // before anything can be delivered, so no handler of ours runs in the child.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (long sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  // A hidden child leaves our session first: no controlling terminal, so nothing it runs
  // can read the user's keys or receive the terminal's signals. setsid also makes it the
  // leader of a group of its own, which tracking relies on.
  if (a.newSession) ::syscall(SYS_setsid);
  if (a.tracked) {
    if (!a.newSession) ::syscall(SYS_setpgid, 0, 0);
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != a.parent) {  // the parent died before the prctl
      for (;;) ::syscall(SYS_exit_group, 127);
    }
  }
  if (a.lowPriority) {
    // The raw getpriority returns 20 - nice, never negative.
    const long r = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
    if (r >= 0) ::syscall(SYS_setpriority, PRIO_PROCESS, 0, 20 - r + kNiceIncrement);
  }
  if (a.dir != nullptr && ::syscall(SYS_chdir, a.dir) != 0) childFail(a.errPipe, kStageChdir, errno);
  for (int target = 0; target < 3; ++target) {
    const int src = a.stdio[target];
    if (src < 0) continue;
    if (::syscall(SYS_dup3, src, target, 0) < 0) childFail(a.errPipe, kStageSetup, errno);
  }
  // Descriptors other libraries opened without close-on-exec must not leak into the child.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
  ::syscall(SYS_execve, a.path, a.argv, a.envp);
  childFail(a.errPipe, kStageExec, errno);
}

/// Runs fn on one thread that lives as long as the program. PR_SET_PDEATHSIG fires when
/// the thread that forked the child ends, not the process, so tracked children are
/// forked here rather than on some short-lived worker thread.
void onLongLivedThread(std::function<void()> fn) {
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::packaged_task<void()>> tasks;
  };
  static Worker* worker = [] {
    auto* w = new Worker();  // lives until exit, with its thread
    std::thread([w] {
      while (true) {
        std::unique_lock lock(w->mu);
        w->cv.wait(lock, [w] { return !w->tasks.empty(); });
        auto task = std::move(w->tasks.front());
        w->tasks.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
    return w;
  }();
  std::packaged_task<void()> task(std::move(fn));
  std::future<void> done = task.get_future();
  {
    std::lock_guard lock(worker->mu);
    worker->tasks.push_back(std::move(task));
  }
  worker->cv.notify_one();
  done.get();
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::string, Error> lookPathImpl(const std::string& name) {
  if (name.empty()) return Fail(base::NewError("exec: no command", ErrorKind::kNotExist));
  if (name.find('/') != std::string::npos) return name;
  std::string pathVar = base::env::Lookup("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view paths = pathVar;
  while (true) {
    size_t colon = paths.find(':');
    std::string dir(paths.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    paths.remove_prefix(colon + 1);
  }
  return Fail(base::NewError("exec: \"" + name + "\": executable file not found in $PATH",
                             ErrorKind::kNotExist));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Process

struct Process::Impl {
  pid_t pid = -1;
  Fd pidfd;
  Fd in, out, err;  // our ends of the pipes
  pid_t group = 0;  // process group of a tracked child

  std::mutex mu;  // guards waited/status and keeps the pid unreaped while signalling
  bool waited = false;
  ExitStatus status;

  std::mutex inMu, outMu, errMu;
  Fd inWake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // signalled by CloseStdin

  /// Reaps the child if it has ended; true once it has been reaped. Caller holds mu.
  bool reapLocked(bool block) {
    if (waited) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    waited = true;
    forgetChild(pid);
    if (r == pid && WIFEXITED(st)) {
      status.Exited = true;
      status.Code = WEXITSTATUS(st);
    } else if (r == pid && WIFSIGNALED(st)) {
      status.Signal = WTERMSIG(st);
    }
    return true;
  }

  /// Stops and collects the child's whole tree; the child itself first. Caller holds mu.
  void freezeTreeLocked(Frozen& frozen) {
    if (waited) return;
    Fd self(pidfd ? ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 3) : -1);
    if (self) {
      pidfdSignal(self.get(), SIGSTOP);
      frozen.procs.emplace(pid, std::move(self));
    } else {
      ::kill(pid, SIGSTOP);  // not yet reaped, so the pid is still our child's
      frozen.unpinned = pid;
    }
    frozen.freezeDescendants(pid);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  std::lock_guard lock(impl_->mu);
  // A child that already ended leaves no zombie behind; one still running is left to the
  // orphan reaper from now on.
  if (!impl_->reapLocked(false)) forgetChild(impl_->pid);
}

int64_t Process::Pid() const { return impl_->pid; }

bool Process::Waited() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waited;
}

std::expected<ExitStatus, Error> Process::Wait(const Context& ctx) {
  Impl& p = *impl_;
  {
    std::lock_guard lock(p.mu);
    if (p.waited) return p.status;
  }
  if (p.pidfd) {
    ContextWake wake(ctx);
    std::vector<pollfd> fds{{p.pidfd.get(), POLLIN, 0}};
    if (!pollWith(ctx, wake, fds)) return Fail(ctx.Err());
    std::lock_guard lock(p.mu);
    p.reapLocked(true);
    return p.status;
  }
  // Without pidfds (old kernels): poll for the exit with a growing pause.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    {
      std::lock_guard lock(p.mu);
      if (p.reapLocked(false)) return p.status;
    }
    if (ctx.WaitFor(pause)) return Fail(ctx.Err());
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::expected<size_t, Error> Process::Read(const Context& ctx, Stream s, char* buf, size_t n) {
  Impl& p = *impl_;
  std::mutex& mu = s == Stream::kStdout ? p.outMu : p.errMu;
  const Fd& fd = s == Stream::kStdout ? p.out : p.err;
  std::lock_guard lock(mu);
  if (!fd) return 0;
  ContextWake wake(ctx);
  while (true) {
    ssize_t got = ::read(fd.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(base::NewError("read: " + errnoText(errno)));
    std::vector<pollfd> fds{{fd.get(), POLLIN, 0}};
    if (!pollWith(ctx, wake, fds)) return Fail(ctx.Err());
  }
}

base::Status Process::CopyOutput(const Context& ctx,
                                 const std::function<void(Stream, std::string_view)>& out) {
  Impl& p = *impl_;
  std::scoped_lock lock(p.outMu, p.errMu);
  ContextWake wake(ctx);
  std::vector<std::pair<int, Stream>> open;
  if (p.out) open.emplace_back(p.out.get(), Stream::kStdout);
  if (p.err) open.emplace_back(p.err.get(), Stream::kStderr);
  constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);  // no need to zero what read fills
  // When the context ends, what the pipes already hold is still delivered: a reader that
  // was slow to be scheduled loses nothing the child wrote before it ended. Only the bytes
  // there at that moment are read, so a writer that keeps going cannot hold the copy.
  auto drainBuffered = [&] {
    for (size_t i = open.size(); i-- > 0;) {
      const int fd = open[i].first;
      int pending = 0;
      if (::ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
      auto left = static_cast<size_t>(std::max(pending, 0));
      bool ended = false;
      // The bytes counted, then one more read that tells an end from a live writer.
      for (;;) {
        const ssize_t got = ::read(fd, buf.get(), left > 0 ? std::min(kChunk, left) : kChunk);
        if (got > 0) {
          out(open[i].second, std::string_view(buf.get(), static_cast<size_t>(got)));
          if (left == 0) break;  // written since: the writer is still there
          left -= std::min(left, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        ended = got == 0 || errno != EAGAIN;
        break;
      }
      if (ended) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }
  };
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (auto& [fd, s] : open) fds.push_back({fd, POLLIN, 0});
    if (!pollWith(ctx, wake, fds)) {
      drainBuffered();
      if (open.empty()) return {};  // every stream reached its end after all
      return Fail(ctx.Err());
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.get(), kChunk);
      if (got > 0) {
        out(open[i].second, std::string_view(buf.get(), static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return {};
}

namespace {

/// Keeps a write to a pipe whose reader has gone from raising SIGPIPE, whether or not the
/// program ignores that signal: the signal is blocked on this thread for the write, and one
/// that the write raised is taken off the pending set before it is unblocked. The write
/// then fails with EPIPE, which callers see as an error of kind kClosed.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  ~PipeSignalGuard() {
    int saved = errno;  // the write's errno is what the caller reads next
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipeOnly_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasPending_ = false;
};

}  // namespace

base::Status Process::WriteStdin(const Context& ctx, std::string_view data) {
  Impl& p = *impl_;
  std::lock_guard lock(p.inMu);
  if (!p.in) return Fail(base::NewError("write: standard input is closed", ErrorKind::kClosed));
  ContextWake wake(ctx);
  while (!data.empty()) {
    ssize_t put;
    {
      PipeSignalGuard quiet;
      put = ::write(p.in.get(), data.data(), data.size());
    }
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) {
      return Fail(base::NewError("write: " + errnoText(errno),
                                 errno == EPIPE ? ErrorKind::kClosed : ErrorKind::kGeneric));
    }
    std::vector<pollfd> fds{{p.in.get(), POLLOUT, 0}, {p.inWake.get(), POLLIN, 0}};
    if (!pollWith(ctx, wake, fds)) return Fail(ctx.Err());
    if (fds[1].revents != 0) {
      return Fail(base::NewError("write: standard input is closed", ErrorKind::kClosed));
    }
  }
  return {};
}

void Process::CloseStdin() {
  Impl& p = *impl_;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(p.inWake.get(), &one, sizeof one);  // ends a blocked write
  std::lock_guard lock(p.inMu);
  p.in.reset();
}

// ---------------------------------------------------------------------------------------
// Descriptions and starting

std::string ExitStatus::String() const {
  if (Exited) return "exit status " + std::to_string(Code);
  if (Signal != 0) {
    const char* text = strsignal(Signal);
    std::string name = text ? text : "signal " + std::to_string(Signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return "signal: " + name;
  }
  return "exit status unknown";
}

Cmd Shell(std::string script) {
  Cmd c;
  c.Path = "/bin/sh";
  c.Args = {"-c", std::move(script)};
  return c;
}

void HideWindow(Cmd& c) { c.Hidden = true; }

void LowPriority(Cmd& c) { c.BelowNormal = true; }

namespace {

struct Pipes {
  Fd parentIn, parentOut, parentErr;  // our ends
  Fd childIn, childOut, childErr;     // the child's ends (or the null device)
};

std::expected<Fd, Error> openNull(int flags) {
  Fd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd) return Fail(base::NewError("open /dev/null: " + errnoText(errno)));
  return aboveStdio(std::move(fd));
}

/// Makes one pipe; readEnd tells which end is ours.
base::Status makePipe(Fd& ours, Fd& theirs, bool oursReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(base::NewError("pipe: " + errnoText(errno)));
  Fd r = aboveStdio(Fd(fds[0]));
  Fd w = aboveStdio(Fd(fds[1]));
  ours = std::move(oursReads ? r : w);
  theirs = std::move(oursReads ? w : r);
  setNonBlocking(ours.get());
  return {};
}

base::Status prepareStream(Stdio mode, Fd& ours, Fd& theirs, bool oursReads) {
  if (mode == Stdio::kPipe) return makePipe(ours, theirs, oursReads);
  if (mode == Stdio::kNull) {
    auto fd = openNull(oursReads ? O_WRONLY : O_RDONLY);
    if (!fd) return Fail(fd.error());
    theirs = std::move(*fd);
  }
  return {};
}

std::expected<Pipes, Error> preparePipes(const Cmd& c) {
  Pipes p;
  if (auto s = prepareStream(c.Stdin, p.parentIn, p.childIn, false); !s) return Fail(s.error());
  if (auto s = prepareStream(c.Stdout, p.parentOut, p.childOut, true); !s) return Fail(s.error());
  if (!c.StderrToStdout) {
    if (auto s = prepareStream(c.Stderr, p.parentErr, p.childErr, true); !s) return Fail(s.error());
  }
  return p;
}

SpawnPlan makePlan(const Cmd& c, std::string path, const Pipes& pipes, bool tracked) {
  SpawnPlan plan;
  plan.path = std::move(path);
  plan.argStore.push_back(c.Path);
  plan.argStore.insert(plan.argStore.end(), c.Args.begin(), c.Args.end());
  for (auto& a : plan.argStore) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  // Without its own environment the child gets the program's, never the raw process
  // environment (which a library may have changed behind our back).
  plan.envStore = c.Env ? *c.Env : base::env::Environ();
  for (auto& e : plan.envStore) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.dir = c.Dir;
  plan.stdio[0] = pipes.childIn.get();
  plan.stdio[1] = pipes.childOut.get();
  // With stderr joined to stdout it follows stdout, or our own stdout when inherited.
  plan.stdio[2] =
      c.StderrToStdout ? (pipes.childOut ? pipes.childOut.get() : 1) : pipes.childErr.get();
  plan.tracked = tracked;
  plan.newSession = c.Hidden;
  plan.lowPriority = c.BelowNormal;
  return plan;
}

Error childError(const Cmd& c, const std::string& path, int stage, int err) {
  if (stage == kStageChdir) {
    return base::NewError("chdir " + c.Dir + ": " + errnoText(err), errnoKind(err));
  }
  return base::NewError("fork/exec " + path + ": " + errnoText(err), errnoKind(err));
}

/// Starts the child without copying our address space: clone(CLONE_VM | CLONE_VFORK)
/// runs it on a small stack of its own while this thread waits for its exec, so the
/// cost does not grow with the program's size. Returns the pid once exec succeeded.
std::expected<pid_t, Error> spawnExec(const Cmd& c, const SpawnPlan& plan) {
  int errFds[2];
  if (::pipe2(errFds, O_CLOEXEC) != 0) return Fail(base::NewError("pipe: " + errnoText(errno)));
  Fd errRead(errFds[0]), errWrite(errFds[1]);
  ChildArgs args{};
  args.path = plan.path.c_str();
  args.argv = plan.argv.data();
  args.envp = plan.envp.data();
  args.dir = plan.dir.empty() ? nullptr : plan.dir.c_str();
  for (int i = 0; i < 3; ++i) args.stdio[i] = plan.stdio[static_cast<size_t>(i)];
  args.tracked = plan.tracked;
  args.newSession = plan.newSession;
  args.lowPriority = plan.lowPriority;
  args.parent = ::getpid();
  args.errPipe = errWrite.get();

  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(base::NewError("fork/exec " + plan.path + ": " + errnoText(errno)));
  // No handler of ours may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  int cloneErr = 0;
  {
    std::lock_guard own(ownChildren().mu);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer treats any clone as a fork and would mark this process as a forked
    // child; its builds copy the address space instead.
    pid = ::fork();
    if (pid == 0) runChild(&args);
#else
    pid = ::clone(runChild, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#endif
    if (pid > 0) ownChildren().pids.insert(pid);
    else cloneErr = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return Fail(base::NewError("fork/exec " + plan.path + ": " + errnoText(cloneErr)));
  // Also here, so the group exists when we return; not for a session leader-to-be, whose
  // setsid would fail once it leads a group.
  if (plan.tracked && !plan.newSession) ::setpgid(pid, pid);
  errWrite.reset();
  int msg[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(errRead.get(), msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof msg)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    forgetChild(pid);
    return Fail(childError(c, plan.path, msg[0], msg[1]));
  }
  return pid;
}

base::Status start(Cmd& c, bool tracked) {
  if (c.Process) return Fail(base::NewError("exec: already started"));
  auto path = lookPathImpl(c.Path);
  if (!path) return Fail(path.error());
  auto pipes = preparePipes(c);
  if (!pipes) return Fail(pipes.error());
  SpawnPlan plan = makePlan(c, *path, *pipes, tracked);
  std::expected<pid_t, Error> pid;
  if (tracked) {
    onLongLivedThread([&] { pid = spawnExec(c, plan); });
  } else {
    pid = spawnExec(c, plan);
  }
  if (!pid) return Fail(pid.error());
  auto impl = std::make_unique<Process::Impl>();
  impl->pid = *pid;
  impl->pidfd = Fd(pidfdOpen(*pid));
  impl->in = std::move(pipes->parentIn);
  impl->out = std::move(pipes->parentOut);
  impl->err = std::move(pipes->parentErr);
  impl->group = tracked ? *pid : 0;
  c.Process = std::make_shared<Process>(std::move(impl));
  return {};
}

}  // namespace

base::Status Start(Cmd& c) { return start(c, false); }

namespace {

/// Ends a tracked child's group and every descendant of the child (process may be null when
/// the child's handle is gone: then the group alone).
void killGroupTree(Process* process, pid_t group) {
  if (group > 0) ::kill(-group, SIGSTOP);  // nobody in the group forks while we walk
  Frozen frozen;
  if (process) {
    Process::Impl& p = process->impl();
    std::lock_guard lock(p.mu);
    p.freezeTreeLocked(frozen);
    if (group > 0) ::kill(-group, SIGKILL);
    frozen.killAll();
    return;
  }
  if (group > 0) ::kill(-group, SIGKILL);
}

/// Tracked children that KillTracked has not ended yet, by process group. Held weakly,
/// so that tracking never keeps a child's pipes open. Never destroyed: the exit handler
/// runs after static objects may be gone.
struct TrackedSet {
  std::mutex mu;
  std::map<pid_t, std::weak_ptr<Process>> byGroup;
};

TrackedSet& trackedSet() {
  static auto* set = new TrackedSet();
  return *set;
}

/// A group that has no member left (and a child that is gone) needs no ending.
bool finished(pid_t group, const std::weak_ptr<Process>& process) {
  auto p = process.lock();
  return (!p || p->Waited()) && ::kill(-group, 0) != 0 && errno == ESRCH;
}

void endAllAtExit() {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit([] { KillAllTracked(); }); });
}

void track(pid_t group, const std::shared_ptr<Process>& process) {
  endAllAtExit();
  TrackedSet& set = trackedSet();
  std::lock_guard lock(set.mu);
  std::erase_if(set.byGroup, [](const auto& entry) { return finished(entry.first, entry.second); });
  set.byGroup[group] = process;
}

void untrack(pid_t group) {
  TrackedSet& set = trackedSet();
  std::lock_guard lock(set.mu);
  set.byGroup.erase(group);
}

/// Ends every orphan handed to us and all its descendants. Everything found is frozen
/// before anything is killed, so nothing is reparented while we look; a few rounds catch
/// what the tracked kills just before handed over.
void killOrphans() {
  if (!adopting) return;
  // No child at all, the usual case at exit: nothing to look up.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mu);
  Frozen frozen;
  for (int round = 0; round < 4; ++round) {
    bool found = false;
    for (pid_t orphan : orphansLocked()) {
      if (frozen.procs.contains(orphan)) continue;
      if (!frozen.hold(orphan, ::getpid())) {
        // Without pidfds: still our unreaped child (only we could reap it), so its pid is
        // its own; its descendants are beyond reach.
        ::kill(orphan, SIGKILL);
        continue;
      }
      frozen.freezeDescendants(orphan);
      found = true;
    }
    if (!found) break;
  }
  frozen.killAll();
}

}  // namespace

std::expected<std::string, Error> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Fail(base::NewError("exec: \"" + name + "\": not an executable file",
                               ErrorKind::kNotExist));
  }
  auto found = lookPathImpl(name);
  // An empty or relative PATH entry names the working directory, which may be a project
  // that the user never chose to run programs from.
  if (found && (found->empty() || found->front() != '/')) {
    return Fail(base::NewError("exec: \"" + name + "\": executable file not found in $PATH",
                               ErrorKind::kNotExist));
  }
  return found;
}

std::expected<Job, Error> StartTracked(Cmd& c) {
  if (auto s = start(c, true); !s) return Fail(s.error());
  pid_t group = c.Process->impl().group;
  track(group, c.Process);
  return Job(group);
}

void KillTree(Cmd& c) {
  if (!c.Process) return;
  Process::Impl& p = c.Process->impl();
  Frozen frozen;
  std::lock_guard lock(p.mu);  // the child cannot be reaped (and its pid reused) meanwhile
  p.freezeTreeLocked(frozen);
  frozen.killAll();
}

void KillTracked(Cmd& c, const Job& job) {
  const auto group = static_cast<pid_t>(job.Id());
  killGroupTree(c.Process.get(), group);
  if (group > 0) untrack(group);
}

void KillAllTracked() {
  std::map<pid_t, std::weak_ptr<Process>> all;
  {
    TrackedSet& set = trackedSet();
    std::lock_guard lock(set.mu);
    all.swap(set.byGroup);
  }
  for (auto& [group, weak] : all) {
    std::shared_ptr<Process> process = weak.lock();
    killGroupTree(process.get(), group);
  }
  killOrphans();
}

base::Status AdoptOrphans() {
  endAllAtExit();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return Fail(base::NewError("adopt orphans: " + errnoText(errno)));
  }
  adopting = true;
  return {};
}

void ReapOrphans() {
  if (!adopting) return;
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mu);
  // Collects a zombie; a running orphan is left alone.
  auto collect = [](pid_t orphan) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(orphan), &info, WEXITED | WNOHANG);
  };
  // The kernel names one ended child without collecting it (WNOWAIT): no ended child, the
  // usual case once a Process has collected its own, costs this one call; an ended orphan
  // is collected and the kernel asked again. Only an ended child of our own, which its
  // Process collects, hides the others: then our children are looked up in /proc.
  constexpr int kDirectBound = 4096;
  for (int i = 0; i < kDirectBound; ++i) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (own.pids.contains(info.si_pid)) break;
    collect(info.si_pid);
  }
  for (pid_t orphan : orphansLocked()) collect(orphan);
}

}  // namespace tarnwick::proc
