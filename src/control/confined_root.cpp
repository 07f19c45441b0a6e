/*
 * Opens paths beneath a held folder descriptor so that resolution cannot leave the folder. OpenAt
 * uses openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS. When that call is missing or
 * refused, it falls back to walkOpen, which opens one component at a time with O_NOFOLLOW from a
 * duplicate of the root descriptor. Stat goes through OpenAt with O_PATH and gets the same
 * confinement.
 */
#include "control/confined_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil/replace.h"

namespace tarnwick::control {

namespace {

base::Error escapes(const std::string& rel) {
  return base::NewError("openat " + rel + ": path escapes from parent");
}

}  // namespace

std::expected<ConfinedRoot, base::Error> ConfinedRoot::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fileutil::PathError("open", dir, errno));
  return ConfinedRoot(fd);
}

ConfinedRoot::~ConfinedRoot() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<int, base::Error> ConfinedRoot::OpenAt(const std::string& rel, int flags) const {
  struct open_how how {};
  // O_CLOEXEC is always added, so returned descriptors are not inherited across exec.
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, fd_, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Interrupted or retryable calls are repeated. ENOSYS, where openat2 is missing, and EPERM,
    // where it is refused, both switch to the component walk.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS || errno == EPERM) return walkOpen(rel, flags);
    // openat2 reports EXDEV when resolution would cross RESOLVE_BENEATH, so EXDEV becomes the
    // escape error.
    if (errno == EXDEV) return base::Fail(escapes(rel));
    return base::Fail(fileutil::PathError("openat", rel, errno));
  }
}

// Kernels without openat2: one component at a time, never following a link, never "..".
std::expected<int, base::Error> ConfinedRoot::walkOpen(const std::string& rel, int flags) const {
  // The walk works on a duplicate so it can close each level's descriptor, the first one included,
  // without closing fd_.
  int cur = ::dup(fd_);
  if (cur < 0) return base::Fail(fileutil::PathError("openat", rel, errno));
  std::string_view rest = rel;
  while (true) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    bool last = rest.empty();
    // Empty parts, as in "a//b" or a leading slash, are skipped, and so is ".". An empty or "."
    // final part reopens the current folder with the caller's flags.
    if (part.empty() || part == ".") {
      if (!last) continue;
      part = ".";
    }
    if (part == "..") {
      ::close(cur);
      return base::Fail(escapes(rel));
    }
    // Middle parts open as O_PATH folders without following links. Only the last part gets the
    // caller's flags, still with O_NOFOLLOW.
    int f =
        last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(cur, part.c_str(), f);
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(cur);
    if (next < 0) {
      // ELOOP means the last part was a link. ENOTDIR on a middle part means a link or a plain
      // file stood where a folder was needed. Both are reported as an escape.
      if (err == ELOOP || (err == ENOTDIR && !last)) return base::Fail(escapes(rel));
      return base::Fail(fileutil::PathError("openat", rel, err));
    }
    if (last) return next;
    cur = next;
  }
}

std::expected<struct stat, base::Error> ConfinedRoot::Stat(const std::string& rel) const {
  auto fd = OpenAt(rel, O_PATH);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  int rc = ::fstat(*fd, &st);
  int err = errno;
  ::close(*fd);
  if (rc != 0) return base::Fail(fileutil::PathError("stat", rel, err));
  return st;
}

}  // namespace tarnwick::control
