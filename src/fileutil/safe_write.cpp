#include "fileutil/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "fileutil/temp.h"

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

std::expected<Keep, base::Error> inspect(const std::string& path, const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return Keep{};
    return base::Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::NewError("open " + path + ": not a regular file"));
  // An in-place write would need write permission on the file itself; replacing it
  // through the directory must not be a way around a read-only file.
  if (::access(target.c_str(), W_OK) != 0) return base::Fail(PathError("open", path, errno));
  return Keep{true, static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Owner first: a change of owner clears the set-id bits that fchmod then restores.
void applyKeep(int fd, const Keep& keep) {
  if (keep.exists && ::fchown(fd, keep.uid, keep.gid) != 0) {
    (void)::fchown(fd, static_cast<uid_t>(-1), keep.gid);
  }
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

// The directory a relative link target is taken against, as the kernel takes it: with
// the links of the link's own directory resolved, so ".." in the target means what it
// means to open().
std::string linkBase(const std::string& link) {
  std::string dir = DirName(link);
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return buf;
  return dir;
}

base::Status writeTemp(int fd, std::string_view data, const Keep& keep, const std::string& path) {
  if (auto st = writeAll(fd, data, path); !st) return st;
  applyKeep(fd, keep);
  if (::fchmod(fd, keep.mode) != 0) return base::Fail(PathError("chmod", path, errno));
  if (::fsync(fd) != 0) return base::Fail(PathError("sync", path, errno));
  return {};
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

base::Status SafeWriteFile(const std::string& path, std::string_view data) {
  auto target = FinalLinkTarget(path);
  if (!target) return base::Fail(target.error());
  auto keep = inspect(path, *target);
  if (!keep) return base::Fail(keep.error());
  auto tmp = CreateTemp(DirName(*target), "." + baseName(*target) + ".", ".tmp");
  if (!tmp) {
    int err = errno;
    return base::Fail(PathError("open", path, err));
  }
  base::Status st = writeTemp(tmp->fd, data, *keep, path);
  if (::close(tmp->fd) != 0 && st) st = base::Fail(PathError("close", path, errno));
  if (st) st = ReplaceFile(tmp->path, *target);
  if (!st) ::unlink(tmp->path.c_str());
  return st;
}

}  // namespace tarnwick::fileutil
