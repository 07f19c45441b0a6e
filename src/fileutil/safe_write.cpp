#include "fileutil/safe_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <random>

#include "fileutil/beneath.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"

namespace tarnwick::fileutil {
namespace {

constexpr int kMaxLinks = 40;
constexpr mode_t kNewFileMode = 0644;

std::string baseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// What the rewritten file must keep of the one it replaces.
struct Keep {
  bool exists = false;
  mode_t mode = kNewFileMode;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The entry itself is judged, never what a link in its place names: the rename replaces
// the entry, so a link there (one swapped in after the caller followed it) is refused.
std::expected<Keep, base::Error> inspectAt(int dir, const std::string& name,
                                           const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Keep{};
    return base::Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::NewError("open " + path + ": not a regular file"));
  // An in-place write would need write permission on the file itself; replacing it
  // through the directory must not be a way around a read-only file.
  if (::faccessat(dir, name.c_str(), W_OK, 0) != 0)
    return base::Fail(PathError("open", path, errno));
  return Keep{true, static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Owner first: a change of owner clears the set-id bits that fchmod then restores.
void applyKeep(int fd, const Keep& keep) {
  if (keep.exists && ::fchown(fd, keep.uid, keep.gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), keep.gid);
  }
}

// The directory a relative link target is taken against, as the kernel takes it: with
// the links of the link's own directory resolved, so ".." in the target means what it
// means to open().
std::string linkBase(const std::string& link) {
  std::string dir = DirName(link);
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return buf;
  return dir;
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(PathError("write", path, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status writeTemp(int fd, std::string_view data, const Keep& keep, const std::string& path) {
  if (auto st = writeAll(fd, data, path); !st) return st;
  applyKeep(fd, keep);
  if (::fchmod(fd, keep.mode) != 0) return base::Fail(PathError("chmod", path, errno));
  if (::fsync(fd) != 0) return base::Fail(PathError("sync", path, errno));
  return {};
}

// A new file named "."+name+"."+digits+".tmp" in dir, created exclusively with mode 0600.
std::expected<std::pair<OwnedFd, std::string>, int> createTempAt(int dir, const std::string& name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = fmt::format(".{}.{}.tmp", name, rng() % 10'000'000'000ULL);
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{OwnedFd(fd), tmp};
    if (errno != EEXIST) break;
  }
  return std::unexpected(errno);
}

std::optional<std::string> readAllAt(int dir, const std::string& name) {
  OwnedFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool overwriteAt(int dir, const std::string& name, std::string_view data) {
  OwnedFd fd(::openat(dir, name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd && WriteAll(fd.get(), data);
}

// The fallback when rename is refused (a file that is a mount point): not atomic, so a
// failed copy puts the previous content back rather than leaving a truncated file.
bool copyOntoAt(int dir, const std::string& tmp, const std::string& name) {
  auto content = readAllAt(dir, tmp);
  if (!content) return false;
  auto previous = readAllAt(dir, name);
  if (!overwriteAt(dir, name, *content)) {
    if (previous) overwriteAt(dir, name, *previous);
    return false;
  }
  ::unlinkat(dir, tmp.c_str(), 0);
  return true;
}

base::Status replaceAt(int dir, const std::string& tmp, const std::string& name,
                       const std::string& path) {
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) return {};
  int err = errno;
  if (copyOntoAt(dir, tmp, name)) return {};
  return base::Fail(PathError("rename", path, err));
}

}  // namespace

std::expected<std::string, base::Error> FinalLinkTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return base::Fail(PathError("open", path, errno));
    std::string target(buf, static_cast<size_t>(n));
    cur = IsAbsPath(target) ? CleanPath(target) : JoinPath(linkBase(cur), target);
  }
  return base::Fail(PathError("open", path, ELOOP));
}

base::Status SafeWriteFileAt(int dir, const std::string& name, std::string_view data,
                             const std::string& path) {
  return SafeWriteFileAt(dir, name, data, path, -1);
}

base::Status SafeWriteFileAt(int dir, const std::string& name, std::string_view data,
                             const std::string& path, int mode) {
  auto keep = inspectAt(dir, name, path);
  if (!keep) return base::Fail(keep.error());
  if (mode >= 0) keep->mode = static_cast<mode_t>(mode);
  auto tmp = createTempAt(dir, name);
  if (!tmp) return base::Fail(PathError("open", path, tmp.error()));
  base::Status st = writeTemp(tmp->first.get(), data, *keep, path);
  if (::close(tmp->first.release()) != 0 && st) st = base::Fail(PathError("close", path, errno));
  if (st) st = replaceAt(dir, tmp->second, name, path);
  if (!st) ::unlinkat(dir, tmp->second.c_str(), 0);
  return st;
}

namespace {

base::Status safeWrite(const std::string& path, std::string_view data, int mode) {
  if (path.find('\0') != std::string::npos) return base::Fail(NulInPathError("open", path));
  auto target = FinalLinkTarget(path);
  if (!target) return base::Fail(target.error());
  OwnedFd dir(::open(DirName(*target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Fail(PathError("open", path, errno));
  return SafeWriteFileAt(dir.get(), baseName(*target), data, path, mode);
}

}  // namespace

base::Status SafeWriteFile(const std::string& path, std::string_view data) {
  return safeWrite(path, data, -1);
}

base::Status SafeWriteFileMode(const std::string& path, std::string_view data, unsigned mode) {
  return safeWrite(path, data, static_cast<int>(mode & 07777));
}

}  // namespace tarnwick::fileutil
