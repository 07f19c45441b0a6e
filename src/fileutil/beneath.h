// Writes confined to a directory: every name is resolved once, relative to a descriptor of
// that directory, so that a link swapped in while a write is under way cannot carry it out
// of the directory. Links inside that lead to places inside are followed as the kernel
// follows them; a link leading out, or ".." above the directory, is refused (IsEscape).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::fileutil {

/// An owned file descriptor, closed when the object goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// A directory and a name in it: where a write lands. The name is never "" and holds no
/// "/"; it is "." when the place is the directory itself.
struct Place {
  OwnedFd Dir;
  std::string Name;
};

/// "<op> <path quoted>: a file name cannot hold a NUL byte": what every file operation
/// answers for such a path, instead of acting on the part before the NUL.
base::Error NulInPathError(std::string_view op, std::string_view path);

/// True when err says that a path led out of the directory it was confined to.
bool IsEscape(const base::Error& err);

/// Whether resolution may ask the kernel (openat2 with RESOLVE_BENEATH) before walking
/// the path element by element. On by default; a kernel without the call (or a filter
/// refusing it) is noticed on first use and the walk serves alone from then on. The walk
/// also finishes what the kernel will not: absolute links that lead back inside, folders
/// to create, a link in the last place. Tests turn the kernel off to run the walk alone.
void SetKernelBeneath(bool on);

/// A directory that confined writes are made in. Immutable after Open: one value serves
/// concurrent calls.
class Beneath {
 public:
  /// Opens the directory root (made real first: its own links are the caller's choice,
  /// taken once here). Errors "open <root>: <reason>".
  static std::expected<Beneath, base::Error> Open(const std::string& root);

  /// The real path of the directory.
  const std::string& Root() const { return root_; }

  /// rel (relative to the directory) resolved beneath it: the directory that holds its
  /// last element, and that element. Links met on the way are followed while they stay
  /// beneath; so is a link in the last place when followLast (a write goes to the file
  /// a link names, the link stays). makeDirs creates missing folders before the last
  /// element (0755). Errors name shown: "<op> <shown>: <reason>"; a way out (a link
  /// leading outside, ".." above the directory) is "<op> <shown>: leads out of <root>",
  /// which IsEscape recognises.
  std::expected<Place, base::Error> Resolve(std::string_view rel, bool followLast, bool makeDirs,
                                            std::string_view op, const std::string& shown) const;

  /// Creates the folder rel and its missing parents beneath the directory (0755); an
  /// existing folder is fine. Errors "mkdir <shown>: <reason>".
  base::Status MkdirAll(std::string_view rel, const std::string& shown) const;

  /// SafeWriteFile of rel beneath the directory: the temporary file is made, written,
  /// synced and renamed inside the directory that Resolve found, by its descriptor.
  /// Error texts as SafeWriteFile's, naming shown.
  base::Status WriteFile(std::string_view rel, std::string_view data,
                         const std::string& shown) const;

  /// Removes the entry rel (a link itself, not its target) beneath the directory; true
  /// when it was there, false when it was missing. Errors "remove <shown>: <reason>".
  std::expected<bool, base::Error> Remove(std::string_view rel, const std::string& shown) const;

 private:
  Beneath(OwnedFd fd, std::string root) : fd_(std::move(fd)), root_(std::move(root)) {}

  OwnedFd fd_;
  std::string root_;
};

/// rel of target below root, lexically ("" when equal); nothing when target does not lie
/// below root. Both are taken clean and absolute.
std::optional<std::string> RelativeBelow(std::string_view root, std::string_view target);

}  // namespace tarnwick::fileutil
