#include "agent/log_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "fileutil/replace.h"

namespace tarnwick::agent {

namespace {

// Rounds of "the name moved under us" before a claim gives up; each needs another program
// to release or remove the lock file in the few instructions between two system calls.
constexpr int kClaimAttempts = 16;

// Whether path still names the open file fd: a releasing holder or a listing may have
// removed the name between our open and our lock.
bool stillNamed(int fd, const std::string& path) {
  struct stat byFd {};
  struct stat byName {};
  if (::fstat(fd, &byFd) != 0 || ::lstat(path.c_str(), &byName) != 0) return false;
  return byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
}

// The pid a lock file names; 0 when it names none (its holder is between lock and write).
int pidIn(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  int pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

base::Error lockError(const std::string& lockPath, int err) {
  return fileutil::PathError("lock", lockPath, err);
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The folder of a log path: "." for a bare name.
std::string folderOf(const std::string& logPath) {
  size_t slash = logPath.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : logPath.substr(0, slash);
}

// Removes the temporaries of killed writers in the log's folder. Live writers hold theirs
// locked until the rename, so only leftovers go; lock files are left to the listings,
// since a claim between its open and its lock must not lose its file to a sweep.
void removeLeftoverTemps(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(dir)) {
    if (IsLeftoverTempName(e->d_name)) leftovers.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : leftovers) {
    RemoveIfUnheld(folder == "/" ? "/" + name : folder + "/" + name);
  }
}

}  // namespace

std::string LogBusyError::message() const {
  if (pid_ <= 0) return fmt::format("conversation {} is open in another tarnwick", path_);
  return fmt::format("conversation {} is open in another tarnwick (pid {})", path_, pid_);
}

std::string LogLockPath(std::string_view logPath) {
  return logPath.empty() ? std::string() : std::string(logPath) + ".lock";
}

LogLock::LogLock(LogLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), log_(std::move(other.log_)) {
  other.log_.clear();
}

LogLock& LogLock::operator=(LogLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    log_ = std::move(other.log_);
    other.log_.clear();
  }
  return *this;
}

std::expected<LogLock, base::Error> LogLock::Acquire(const std::string& logPath) {
  const std::string lockPath = LogLockPath(logPath);
  if (lockPath.empty()) return base::Fail(base::NewError("empty session path"));
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return base::Fail(lockError(lockPath, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      base::Error err = S_ISREG(st.st_mode)
                            ? lockError(lockPath, errno)
                            : base::NewError(fmt::format("lock {}: not a regular file", lockPath));
      ::close(fd);
      return base::Fail(err);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      int pid = err == EWOULDBLOCK ? pidIn(fd) : 0;
      ::close(fd);
      if (err == EWOULDBLOCK) return base::Fail(base::MakeError<LogBusyError>(logPath, pid));
      return base::Fail(lockError(lockPath, err));
    }
    if (!stillNamed(fd, lockPath)) {
      ::close(fd);
      continue;
    }
    std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
      int err = errno;
      ::unlink(lockPath.c_str());
      ::close(fd);
      return base::Fail(lockError(lockPath, err));
    }
    removeLeftoverTemps(folderOf(logPath));
    return LogLock(fd, logPath);
  }
  return base::Fail(lockError(lockPath, EAGAIN));
}

void LogLock::Release() {
  if (fd_ < 0) return;
  // The name goes first: whoever opened it meanwhile finds it gone once it gets the lock
  // and tries again with a new file.
  ::unlink(LogLockPath(log_).c_str());
  ::close(fd_);
  fd_ = -1;
  log_.clear();
}

std::expected<fileutil::TempFile, base::Error> CreateLockedTemp(const std::string& directory,
                                                                std::string_view prefix,
                                                                std::string_view suffix) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto tmp = fileutil::CreateTemp(directory, prefix, suffix);
    if (!tmp) return tmp;
    // A listing may have taken the fresh, still unlocked file for a leftover: then it
    // holds it or has removed it, and the save starts over with a new one.
    if (::flock(tmp->fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(tmp->fd, tmp->path)) return tmp;
    ::close(tmp->fd);
  }
  return base::Fail(
      fileutil::PathError("lock", fmt::format("{}/{}*{}", directory, prefix, suffix), EAGAIN));
}

bool RemoveIfUnheld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool removed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      stillNamed(fd, path)) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

bool IsLeftoverTempName(std::string_view name) {
  if (!hasSuffix(name, ".tmp")) return false;
  for (std::string_view prefix : kLockedTempPrefixes) {
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix)) return true;
  }
  return false;
}

bool IsSaveLeftoverName(std::string_view name) {
  return IsLeftoverTempName(name) || hasSuffix(name, ".jsonl.lock");
}

}  // namespace tarnwick::agent
