// One writer per conversation log. A program that writes a log holds an advisory flock on
// "<log>.lock" beside it, a file that names the holder's pid. The lock is not taken on the
// log itself because every save replaces the log by rename, which would leave a lock on
// the old inode behind. The kernel drops the lock when its holder dies, so a lock file
// left by a killed program never blocks anyone.
//
// The same holds for the temporary file of a save: its writer keeps it locked until it is
// renamed, so a listing can tell a leftover of a killed save from one being written.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/temp.h"

namespace tarnwick::agent {

/// The failure of a claim on a log another live program holds:
/// "conversation <path> is open in another tarnwick (pid <n>)".
class LogBusyError final : public base::ErrorData {
 public:
  LogBusyError(std::string path, int pid) : path_(std::move(path)), pid_(pid) {}
  std::string message() const override;
  const std::string& Path() const { return path_; }
  /// The holder's pid as its lock file names it; 0 when it could not be read.
  int Pid() const { return pid_; }

 private:
  std::string path_;
  int pid_;
};

/// "<log>.lock"; "" for "".
std::string LogLockPath(std::string_view logPath);

/// The exclusive claim of this process on one conversation log. Move-only; the destructor
/// releases it. Not thread-safe: its owner serialises use.
class LogLock {
 public:
  LogLock() = default;
  ~LogLock() { Release(); }
  LogLock(LogLock&& other) noexcept;
  LogLock& operator=(LogLock&& other) noexcept;
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

  /// Takes the lock of logPath without waiting, creating the lock file (0600) in the log's
  /// folder, which must exist, and writing this process's pid into it. A log held by
  /// another live program fails with LogBusyError; other failures read
  /// "lock <lock path>: <reason>".
  static std::expected<LogLock, base::Error> Acquire(const std::string& logPath);

  /// The log this lock is for; "" when it holds nothing.
  const std::string& LogPath() const { return log_; }
  bool Held() const { return fd_ >= 0; }
  /// Removes the lock file and drops the lock; nothing when nothing is held.
  void Release();

 private:
  LogLock(int fd, std::string log) : fd_(fd), log_(std::move(log)) {}
  int fd_ = -1;
  std::string log_;
};

/// Creates the temporary file of a save in directory (prefix + random digits + suffix,
/// mode 0600) and locks it for the writer; the writer keeps the descriptor open (a dup of
/// it is enough) until the file is renamed or removed. Errors as fileutil::CreateTemp's.
std::expected<fileutil::TempFile, base::Error> CreateLockedTemp(const std::string& directory,
                                                                std::string_view prefix,
                                                                std::string_view suffix);

/// Removes path when it is a regular file that no live program holds locked (a leftover
/// of a killed save, or a released lock file); true when it was removed.
bool RemoveIfUnheld(const std::string& path);

/// The name prefixes of the temporaries written beside conversation logs: the log itself,
/// its branch sidecar and its ACP metadata. Every writer of one creates it with
/// CreateLockedTemp, so a sweep never takes a file that is still being written.
inline constexpr std::array<std::string_view, 3> kLockedTempPrefixes = {".session.", ".branch.",
                                                                        ".acp-session."};

/// Whether a name in a sessions folder is such a temporary ("<prefix><digits>.tmp").
bool IsLeftoverTempName(std::string_view name);

/// Whether a name in a sessions folder is one RemoveIfUnheld may look at: a temporary of
/// IsLeftoverTempName or a log's ".jsonl.lock".
bool IsSaveLeftoverName(std::string_view name);

}  // namespace tarnwick::agent
