#include "support/binary_runner.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarnwick::testsupport {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child, before exec: writes "cannot start <what>: <step>: <errno text>" to fd and
// exits with code. Only async-signal-safe calls: the test process may have other threads.
[[noreturn]] void childFails(int fd, const char* what, const char* step, int err, int code) {
  const char* text = ::strerrordesc_np(err);
  for (const char* part :
       {"cannot start ", what, ": ", step, ": ", text ? text : "unknown error", "\n"}) {
    (void)!::write(fd, part, std::strlen(part));
  }
  ::_exit(code);
}

// In the child: put fd on target (no close-on-exec there); false when that fails.
bool onto(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) >= 0;
}

// nftw's callback cannot carry state: the owner being handed out, for one walk at a time.
uid_t walkUid = 0;
gid_t walkGid = 0;

int chownEntry(const char* path, const struct stat*, int, FTW*) {
  return ::lchown(path, walkUid, walkGid) == 0 ? 0 : -1;
}

// Gives everything under root (links themselves, not what they name) to uid and gid.
void chownTree(const std::string& root, uid_t uid, gid_t gid) {
  walkUid = uid;
  walkGid = gid;
  if (::nftw(root.c_str(), chownEntry, 16, FTW_PHYS) != 0) {
    throw std::runtime_error("cannot hand " + root + " to uid " + std::to_string(uid) + ": " +
                             std::strerror(errno));
  }
}

}  // namespace

RunningBinary::~RunningBinary() {
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(inFd_);
}

bool RunningBinary::Signal(int sig) const { return pid_ > 0 && !waited_ && ::kill(pid_, sig) == 0; }

BinaryResult RunningBinary::Wait() {
  BinaryResult r;
  if (waited_) throw std::logic_error("RunningBinary::Wait called twice");
  size_t written = 0;
  if (stdinKind_ == StdinKind::kBytes && input_.empty()) closeFd(inFd_);
  while (outFd_ >= 0 || errFd_ >= 0) {
    const auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) {
      r.timedOut = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    for (int fd : {outFd_, errFd_}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    const bool feeding = stdinKind_ == StdinKind::kBytes && inFd_ >= 0;
    if (feeding) fds[n++] = {inFd_, POLLOUT, 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
    if (::poll(fds, static_cast<nfds_t>(n), ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd_) {
        const ssize_t w = ::write(inFd_, input_.data() + written, input_.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input_.size()) closeFd(inFd_);
        continue;
      }
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == outFd_ ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fds[i].fd == outFd_ ? outFd_ : errFd_);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  closeFd(inFd_);
  return r;
}

BinaryRunner::BinaryRunner(std::string binary) : binary_(std::move(binary)), program_(binary_) {
  // Feeding input to a child that stopped reading must fail the write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  for (const char* d : {"home/.config/tarnwick", "home/.cache", "project", "bin"}) tree_.mkdir(d);
}

namespace {

// The first folder above path that uid and gid may not pass through (judged by the mode
// bits); "" when they may reach path.
std::string firstClosedAbove(const std::string& path, uid_t uid, gid_t gid) {
  for (std::filesystem::path p = std::filesystem::path(path).parent_path(); !p.empty();
       p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p.string();
    const bool may = st.st_uid == uid ? (st.st_mode & S_IXUSR) != 0
                     : st.st_gid == gid ? (st.st_mode & S_IXGRP) != 0
                                        : (st.st_mode & S_IXOTH) != 0;
    if (!may) return p.string();
    if (p == p.root_path()) break;
  }
  return "";
}

}  // namespace

void BinaryRunner::RunAs(uid_t uid, gid_t gid) {
  // The tree is handed to the user, but the folders above it are not: a private TMPDIR
  // (as mktemp -d makes) keeps the user out, and the child could not even start.
  if (const std::string closed = firstClosedAbove(tree_.root(), uid, gid); !closed.empty()) {
    throw std::runtime_error("cannot run as uid " + std::to_string(uid) + ": the runner's folder " +
                             tree_.root() + " lies below " + closed +
                             ", which that user may not enter; make the runner under a folder every "
                             "user may enter (TMPDIR=/var/tmp, say)");
  }
  user_ = std::pair(uid, gid);
  const std::string dir = tree_.mkdir("program");
  const std::string copy = dir + "/" + std::filesystem::path(binary_).filename().string();
  // From binary_, not program_: a second call copies the same program again.
  std::error_code ec;
  std::filesystem::copy_file(binary_, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(copy.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot copy " + binary_ + " to " + copy + ": " +
                             (ec ? ec.message() : std::strerror(errno)));
  }
  program_ = copy;
}

std::string BinaryRunner::WriteFakeProgram(const std::string& name,
                                           const std::string& script) const {
  const std::string p = tree_.write("bin/" + name, script);
  ::chmod(p.c_str(), 0755);
  return p;
}

std::vector<std::string> BinaryRunner::Environment() const {
  std::map<std::string, std::string> env = {
      {"HOME", Home()},
      {"XDG_CONFIG_HOME", tree_.path("home/.config")},
      {"XDG_CACHE_HOME", tree_.path("home/.cache")},
      {"LANG", "C.UTF-8"},
      {"NO_COLOR", "1"},
      {"PATH", FakeBin() + (path_.empty() ? "" : ":" + path_)},
  };
  // The sanitizers' settings of the test run reach the child too.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) env[keep] = v;
  }
  for (const auto& [k, v] : env_) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::unique_ptr<RunningBinary> BinaryRunner::Start(const std::vector<std::string>& args) const {
  auto child = std::unique_ptr<RunningBinary>(new RunningBinary());
  child->stdinKind_ = stdinKind_;
  child->input_ = input_;
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  int childIn = -1;
  std::string slave;
  switch (stdinKind_) {
    case StdinKind::kNull:
      childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case StdinKind::kBytes:
    case StdinKind::kKeptOpen:
      if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      childIn = inPipe[0];
      child->inFd_ = inPipe[1];
      break;
    case StdinKind::kTerminal: {
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
      }
      slave = ::ptsname(master);
      child->inFd_ = master;
      childIn = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      break;
    }
  }
  if (childIn < 0) throw std::runtime_error("cannot open the child's standard input");
  std::vector<std::string> argv = {program_};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = Environment();
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const std::string dir = dir_.empty() ? Project() : dir_;
  const std::string chdirStep = "chdir " + dir;
  if (user_) chownTree(tree_.root(), user_->first, user_->second);

  // Signals stay blocked across the fork until the child has its default dispositions
  // back, so a signal sent at once never runs a handler of the test process in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Failures before exec are told on the error pipe (open until exec), so the test
    // shows why the child never ran.
    const char* what = program_.c_str();
    auto fail = [&](const char* step, int code) {
      childFails(errPipe[1], what, step, errno, code);
    };
    if (!onto(childIn, 0) || !onto(outPipe[1], 1) || !onto(errPipe[1], 2)) fail("dup2", 127);
    // Groups first: once the uid is dropped, the gid can no longer change.
    if (user_) {
      const auto [uid, gid] = *user_;
      if (::setgroups(0, nullptr) != 0) fail("setgroups", 125);
      if (::setresgid(gid, gid, gid) != 0) fail("setresgid", 125);
      if (::setresuid(uid, uid, uid) != 0) fail("setresuid", 125);
    }
    if (::chdir(dir.c_str()) != 0) fail(chdirStep.c_str(), 126);
    ::execve(what, cargv.data(), cenv.data());
    fail("execve", 127);
  }
  child->pid_ = pid;
  ::close(childIn);
  if (inPipe[0] >= 0 && inPipe[0] != childIn) ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  child->outFd_ = outPipe[0];
  child->errFd_ = errPipe[0];
  child->deadline_ = std::chrono::steady_clock::now() + bound_;
  return child;
}

}  // namespace tarnwick::testsupport
