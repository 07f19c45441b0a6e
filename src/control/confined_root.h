// A folder handle through which every lookup stays beneath the folder: a path whose
// resolution, symbolic links included, would leave it is refused.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>

#include "base/error.h"

namespace tarnwick::control {

class ConfinedRoot {
 public:
  static std::expected<ConfinedRoot, base::Error> Open(const std::string& dir);
  ConfinedRoot(ConfinedRoot&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;
  ~ConfinedRoot();

  /// Opens rel (relative, "/" separators, "." for the root itself) beneath the root; the
  /// caller owns the descriptor. Leaving the root fails with
  /// "openat <rel>: path escapes from parent".
  std::expected<int, base::Error> OpenAt(const std::string& rel, int flags) const;
  /// The metadata of what rel names beneath the root (links inside the root followed).
  std::expected<struct stat, base::Error> Stat(const std::string& rel) const;

 private:
  explicit ConfinedRoot(int fd) : fd_(fd) {}
  std::expected<int, base::Error> walkOpen(const std::string& rel, int flags) const;
  int fd_ = -1;
};

}  // namespace tarnwick::control
