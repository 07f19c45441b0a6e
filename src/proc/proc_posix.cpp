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

/// What an ending reads of a process (or of one of its threads) in /proc.
struct StatFields {
  bool ok = false;  // false when the entry is gone or unreadable
  char state = 0;
  pid_t ppid = -1;
  pid_t pgrp = -1;
  unsigned flags = 0;  // the kernel's PF_* flags
  long threads = 0;
};

/// Reads a /proc stat file (/proc/<pid>/stat or /proc/<pid>/task/<tid>/stat).
StatFields readStat(const char* path) {
  StatFields st;
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return st;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return st;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: the fields resume after the last ')'.
  const char* close = strrchr(buf, ')');
  if (!close) return st;
  int ppid = -1, pgrp = -1;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads
  if (sscanf(close + 1, " %c %d %d %*d %*d %*d %u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld",
             &st.state, &ppid, &pgrp, &st.flags, &st.threads) != 5) {
    return st;
  }
  st.ppid = ppid;
  st.pgrp = pgrp;
  st.ok = true;
  return st;
}

StatFields statOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return readStat(path);
}

/// The parent of pid, or -1 when it is gone.
pid_t parentOf(pid_t pid) {
  const StatFields st = statOf(pid);
  return st.ok ? st.ppid : -1;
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
        snprintf(file, sizeof file, "/proc/%d/task/%.20s/children", pid, e->d_name);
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

// ---------------------------------------------------------------------------------------
// Ending process trees

using Clock = std::chrono::steady_clock;

constexpr unsigned kExitingFlag = 0x4;  // PF_EXITING: the thread has begun to exit

/// How a process whose stop or end is awaited stands.
enum class Progress {
  kSettled,   // stopped, traced or ended: it starts nothing more
  kStuck,     // in uninterruptible sleep (a disk, a network file system, a vfork parent)
  kRunnable,  // on its way: the signal acts as soon as a processor takes it
};

/// An ending waits this long in all for processes to stop while some sit in uninterruptible
/// sleep, which they leave only when the kernel lets them go ...
constexpr auto kStuckPatience = std::chrono::seconds(1);
/// ... and this long while all are runnable, waiting for a processor: on a busy machine a
/// freshly woken process can wait for one far longer. Past these bounds a process is
/// killed where it stands and its children read after that, which is as sound (see
/// Ending::awaitStopped) unless it has begun to exit by then.
constexpr auto kRunnablePatience = std::chrono::milliseconds(250);
/// How long an ending waits for what it killed to end: a killed process starts nothing
/// more, so this is for the callers' sake (their pipes close, their children are gone)...
constexpr auto kEndPatience = std::chrono::seconds(1);
/// ... except for a process that was exiting before its children could be read: those are
/// handed to the reaper only when it has ended, so the sweep after it waits this long.
constexpr auto kHandOverPatience = std::chrono::seconds(10);

/// How a process whose stop is awaited stands, from one thread's state letter.
Progress stopProgress(char state) {
  switch (state) {
    case 'T':  // stopped
    case 't':  // stopped by a tracer
    case 'Z':
    case 'X':
    case 'x':
      return Progress::kSettled;
    case 'D':
      return Progress::kStuck;
    default:  // running, or a sleep the signal has just interrupted
      return Progress::kRunnable;
  }
}

/// Calls f with the stat of every thread of pid (one read for a single thread).
template <class F>
void forEachThread(pid_t pid, F f) {
  const StatFields st = statOf(pid);
  if (!st.ok) return;
  if (st.threads <= 1) {
    f(st);
    return;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* dir = ::opendir(path);
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char file[96];
    snprintf(file, sizeof file, "/proc/%d/task/%.20s/stat", pid, e->d_name);
    const StatFields task = readStat(file);
    if (task.ok) f(task);
  }
  ::closedir(dir);
}

/// How pid stands, its threads all counted: settled only once every one has stopped or
/// ended. A stop acts when a thread next leaves the kernel, so a thread that was forking
/// has by then finished the fork and its child is listed.
Progress stopProgressOf(pid_t pid) {
  Progress worst = Progress::kSettled;
  forEachThread(pid, [&](const StatFields& t) { worst = std::max(worst, stopProgress(t.state)); });
  return worst;
}

/// Whether some thread of pid has not begun to exit: then none has handed its children
/// out of the process yet (that comes with the last thread's exit).
bool notExiting(pid_t pid) {
  bool live = false;
  forEachThread(pid, [&](const StatFields& t) {
    live = live || ((t.flags & kExitingFlag) == 0 && t.state != 'Z' && t.state != 'X');
  });
  return live;
}

/// One ending of process trees. Every process found is held through a pidfd, so that no
/// signal reaches a recycled pid, and stopped; its children are read only once it is seen
/// stopped, so that none it was forking is missed and it starts no more. Then everything
/// is killed, and the ending waits, within its bounds, until all of it has ended. What it
/// could not account for (a process that ended or was exiting before its children were
/// read, one it may not signal) makes it unsettled: the orphans handed to the reaper (this
/// program, once it adopts orphans) since it began are then the tree's too.
class Ending {
 public:
  Ending() : start_(Clock::now()) {}
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;

  bool empty() const { return procs_.empty(); }
  bool holds(pid_t pid) const { return procs_.contains(pid); }
  bool unsettled() const { return unsettled_; }
  /// The orphans of ours from before the ending, which a sweep of its own leaves alone.
  std::set<pid_t>& orphansBefore() { return orphansBefore_; }
  bool expired() const { return Clock::now() - start_ >= kHandOverPatience; }

  /// Holds and stops pid, a child of parent; false when it is gone or is another process.
  bool hold(pid_t pid, pid_t parent) {
    Fd fd(pidfdOpen(pid));
    if (!fd) return false;
    // The pidfd pins the process; its parent, read again, proves it is the one listed.
    if (parentOf(pid) != parent) return false;
    add(pid, std::move(fd));
    return true;
  }

  /// Holds and stops a process through a pidfd of ours. Without one (old kernels) pid must
  /// be our unreaped child, and pin the lock that keeps it unreaped until it is killed.
  void add(pid_t pid, Fd fd, std::unique_lock<std::mutex> pin = {}) {
    Held h;
    h.fd = std::move(fd);
    if (!h.fd) pin_ = std::move(pin);
    if (!signal(pid, h, SIGSTOP)) {
      // Not ours to signal: it goes on, and may start more at any time.
      h.settled = true;
      h.unkillable = true;
      unsettled_ = true;
    }
    procs_.emplace(pid, std::move(h));
    fresh_.push_back(pid);
  }

  /// Kills every process held and every member of groups, once the trees below them are
  /// stopped, and waits within the bounds until all of it has ended.
  void finish(const std::vector<pid_t>& groups) {
    freeze();
    for (auto& [pid, h] : procs_) {
      if (!h.killed && !h.unkillable) h.killed = signal(pid, h, SIGKILL);
    }
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    pin_ = {};
    awaitEnded();
  }

 private:
  struct Held {
    Fd fd;                    // invalid: our unreaped child, signalled by pid under pin_
    bool settled = false;     // its children were read when it could start no more
    bool killed = false;
    bool unkillable = false;  // signals to it fail
    bool handsOver = false;   // ended or exiting before its children were read
  };

  static bool signal(pid_t pid, const Held& h, int sig) {
    return (h.fd ? pidfdSignal(h.fd.get(), sig) : ::kill(pid, sig)) == 0;
  }

  static bool ended(pid_t pid, const Held& h) {
    if (!h.fd) {  // our unreaped child: a zombie once it has ended
      const StatFields st = statOf(pid);
      return !st.ok || st.state == 'Z' || st.state == 'X';
    }
    pollfd p{h.fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  /// Stops the trees below every process added since the last call, level by level: the
  /// children of a level are read once each of its processes has stopped, or been killed.
  void freeze() {
    while (!fresh_.empty()) {
      std::vector<pid_t> level;
      level.swap(fresh_);
      awaitStopped(level);
      for (pid_t parent : level) {
        Held& h = procs_.at(parent);
        if (ended(parent, h)) {
          // What it started, if anything, has gone to the reaper.
          h.handsOver = true;
          unsettled_ = true;
          continue;
        }
        for (pid_t child : childrenOf(parent)) {
          if (!holds(child)) hold(child, parent);
        }
        if (!h.settled && !notExiting(parent)) {
          // Killed where it stood, and already exiting: it may have handed children on
          // before they were read.
          h.handsOver = true;
          unsettled_ = true;
        }
      }
    }
  }

  void awaitStopped(const std::vector<pid_t>& level) {
    std::vector<pid_t> waiting;
    for (pid_t pid : level) {
      if (!procs_.at(pid).settled) waiting.push_back(pid);
    }
    auto pause = std::chrono::microseconds(20);
    while (true) {
      Progress worst = Progress::kSettled;
      std::erase_if(waiting, [&](pid_t pid) {
        Held& h = procs_.at(pid);
        const Progress p = ended(pid, h) ? Progress::kSettled : stopProgressOf(pid);
        if (p == Progress::kSettled) {
          h.settled = true;
          return true;
        }
        worst = std::max(worst, p);
        return false;
      });
      if (waiting.empty()) return;
      const auto spent = Clock::now() - start_;
      if (spent >= (worst == Progress::kStuck ? kStuckPatience : kRunnablePatience)) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    // Not stopped in time: killed where they stand. A fork that has not yet added its child
    // fails once the kill is pending, so the children read after it are all there will be,
    // provided the process has not begun to exit by then (which freeze checks).
    for (pid_t pid : waiting) {
      Held& h = procs_.at(pid);
      h.killed = signal(pid, h, SIGKILL);
    }
  }

  /// Waits until every process killed has ended (its pidfd turns readable once the whole
  /// process is gone, after its children have been handed on): for kEndPatience, and for
  /// those that hand children over until kHandOverPatience after the ending began.
  void awaitEnded() {
    std::vector<pollfd> fds;
    std::vector<bool> handsOver;
    for (const auto& [pid, h] : procs_) {
      if (h.killed && h.fd) {
        fds.push_back({h.fd.get(), POLLIN, 0});
        handsOver.push_back(h.handsOver);
      }
    }
    const auto handOverBy = start_ + kHandOverPatience;
    const auto endBy = std::min(Clock::now() + kEndPatience, handOverBy);
    while (true) {
      const auto now = Clock::now();
      for (size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents != 0 || (now >= endBy && !handsOver[i])) {
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          handsOver.erase(handsOver.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds.empty() || now >= handOverBy) return;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>((now < endBy ? endBy : handOverBy) - now);
      if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
        return;
      }
    }
  }

  Clock::time_point start_;
  std::map<pid_t, Held> procs_;
  std::vector<pid_t> fresh_;  // held, their children not read yet
  std::set<pid_t> orphansBefore_;
  std::unique_lock<std::mutex> pin_;
  bool unsettled_ = false;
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

  /// Holds the child in the ending and stops it, unless it has been waited for.
  void holdIn(Ending& ending) {
    std::unique_lock lock(mu);
    if (waited) return;
    Fd self(pidfd ? ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 3) : -1);
    if (self) {
      ending.add(pid, std::move(self));
    } else {
      // Not reaped while the lock is pinned, so the pid is still our child's.
      ending.add(pid, Fd(), std::move(lock));
    }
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

/// Adds a tracked child's tree to the ending: the child (process may be null when its
/// handle is gone) and the members of its group (none when group is 0) that are orphans of
/// ours, whose parents have ended, so that no walk from the child reaches them or what they
/// started. The orphans handed to us so far are noted in the ending, which a sweep of its
/// own leaves alone: they came from anywhere.
void addTracked(Ending& ending, Process* process, pid_t group) {
  if (process) process->impl().holdIn(ending);
  const bool groupLeft = group > 0 && ::kill(-group, 0) == 0;
  if (!adopting || (ending.empty() && !groupLeft)) return;
  std::lock_guard lock(ownChildren().mu);
  const std::vector<pid_t> orphans = orphansLocked();
  ending.orphansBefore().insert(orphans.begin(), orphans.end());
  if (!groupLeft) return;
  for (pid_t orphan : orphans) {
    if (!ending.holds(orphan) && statOf(orphan).pgrp == group) ending.hold(orphan, ::getpid());
  }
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

/// Ends the orphans handed to us, with their trees, as part of the ending: all of them, or
/// only those handed over since it began (what it could not account for may have left
/// them). Sweeps again until a sweep finds none, as every end hands what the ended process
/// started to us in turn.
void sweepOrphans(Ending& ending, bool all) {
  if (!adopting) return;
  // No child at all, the usual case at exit: nothing to look up.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mu);  // no reaping meanwhile: an orphan's pid stays its own
  // At least one sweep, however long the ending has taken so far.
  for (bool first = true; first || !ending.expired(); first = false) {
    bool found = false;
    for (pid_t orphan : orphansLocked()) {
      if (ending.holds(orphan) || (!all && ending.orphansBefore().contains(orphan))) continue;
      if (ending.hold(orphan, ::getpid())) {
        found = true;
      } else {
        // Without pidfds: still our unreaped child, so its pid is its own; its
        // descendants are beyond reach.
        ::kill(orphan, SIGKILL);
      }
    }
    if (!found) return;
    ending.finish({});
  }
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
  Ending ending;
  addTracked(ending, c.Process.get(), 0);
  if (ending.empty()) return;
  ending.finish({});
  if (ending.unsettled()) sweepOrphans(ending, false);
}

void KillTracked(Cmd& c, const Job& job) {
  const auto group = static_cast<pid_t>(job.Id());
  Ending ending;
  addTracked(ending, c.Process.get(), group);
  ending.finish(group > 0 ? std::vector<pid_t>{group} : std::vector<pid_t>{});
  if (ending.unsettled()) sweepOrphans(ending, false);
  if (group > 0) untrack(group);
}

void KillAllTracked() {
  std::map<pid_t, std::weak_ptr<Process>> all;
  {
    TrackedSet& set = trackedSet();
    std::lock_guard lock(set.mu);
    all.swap(set.byGroup);
  }
  // One ending for every tree, so they share one bound.
  Ending ending;
  std::vector<pid_t> groups;
  for (auto& [group, weak] : all) {
    if (finished(group, weak)) continue;
    std::shared_ptr<Process> process = weak.lock();
    addTracked(ending, process.get(), group);
    groups.push_back(group);
  }
  if (!groups.empty()) ending.finish(groups);
  sweepOrphans(ending, true);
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
