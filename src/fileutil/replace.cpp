/*
 * Replaces files by way of a temporary file beside the target that is renamed onto it, falling
 * back to copying onto the target when rename fails, and words errno failures as "<op> <path>:
 * <reason>". WriteFileAtomic creates the temporary with an exclusive open, writes and syncs it,
 * sets its mode, then hands it to ReplaceFile. readAll, writeAll and writeFile are the raw
 * descriptor helpers beneath both.
 */
#include "fileutil/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include <fmt/format.h>

namespace tarnwick::fileutil {

namespace {

base::ErrorKind kindOf(int err) {
  switch (err) {
    case ENOENT: return base::ErrorKind::kNotExist;
    case EEXIST: return base::ErrorKind::kExist;
    case EACCES:
    case EPERM: return base::ErrorKind::kPermission;
    default: return base::ErrorKind::kGeneric;
  }
}

std::string lowerFirst(std::string s) {
  // strerror text starts with a capital, e.g. "No such file or directory" becomes "no such file or
  // directory" to fit after "op path: ".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::optional<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool writeFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// The fallback when rename is refused: not atomic, so a failed write puts the previous
// content back rather than leaving a truncated file.
bool copyOnto(const std::string& tmp, const std::string& target) {
  struct stat st{};
  if (::stat(tmp.c_str(), &st) != 0) return false;
  auto content = readAll(tmp);
  if (!content) return false;
  // Only the permission bits of tmp carry over to the target.
  mode_t perm = st.st_mode & 0777;
  // Read before writeFile truncates the target, so the old content can be written back; a missing
  // target leaves nothing to restore.
  auto previous = readAll(target);
  if (!writeFile(target, *content, perm)) {
    if (previous) writeFile(target, *previous, perm);
    return false;
  }
  ::chmod(target.c_str(), perm);
  ::unlink(tmp.c_str());
  return true;
}

}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::NewError(fmt::format("{} {}: {}", op, path, lowerFirst(std::strerror(err))),
                        kindOf(err));
}

base::Status ReplaceFile(const std::string& tmp, const std::string& target) {
  if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
  // errno is saved at once because copyOnto's calls overwrite it.
  int renameErrno = errno;
  base::Error renameErr = base::NewError(
      fmt::format("rename {} {}: {}", tmp, target, lowerFirst(std::strerror(renameErrno))),
      kindOf(renameErrno));
  if (copyOnto(tmp, target)) return {};
  return base::Fail(renameErr);
}

bool WriteAll(int fd, std::string_view data) { return writeAll(fd, data); }

base::Status WriteFileAtomic(const std::string& target, std::string_view data, int perm) {
  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    // e.g. "/f" gives "/" and "f", "a/b/c" gives "a/b" and "c", and a bare "c" keeps ".".
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  // One generator per thread, seeded once, so threads never share its state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // e.g. target "a/b.txt" gives "a/.b.txt.tmp-" plus a hex number; the exclusive open retries a
    // new name only on EEXIST, at most 16 times.
    tmp = fmt::format("{}/.{}.tmp-{:x}", dir, base, rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(PathError("open", tmp, errno));
  bool ok = writeAll(fd, data);
  // errno is taken right after writeAll but only used when writing failed.
  int writeErr = errno;
  // fsync puts the content on disk before the rename makes it the target's.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    writeErr = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    writeErr = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Fail(PathError("write", tmp, writeErr));
  }
  ::fchmodat(AT_FDCWD, tmp.c_str(), static_cast<mode_t>(perm), 0);
  // tmp is removed when both rename and copy failed; after a successful copy it is already gone.
  if (auto st = ReplaceFile(tmp, target); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return {};
}

}  // namespace tarnwick::fileutil
