/*
 * Lists directories and walks trees depth first for the search and listing tools. readDirSorted
 * reads one directory whole, drops "." and "..", and sorts the names bytewise. walkIn recurses
 * through those lists and calls the visitor for each entry, and walkDir starts it after reporting
 * the root itself. The visitor's WalkAction steers the walk: kSkipDir stops descent into that
 * directory, and kStop ends the whole walk at once. Each listing is complete before any descent,
 * so no directory handle stays open from one level to the next.
 */
#include "tool/builtin/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileutil/replace.h"

namespace tarnwick::tool::builtin {
namespace {

// false: stop the whole walk.
bool walkIn(const std::string& path, std::string_view name, const WalkFunc& fn) {
  // A directory whose listing fails has already been reported once by its parent. This second call
  // carries the error, and only kStop from it ends the walk.
  auto entries = readDirSorted(path);
  if (!entries) {
    WalkAction a = fn(path, name, true, &entries.error());
    return a != WalkAction::kStop;
  }
  for (const auto& e : *entries) {
    std::string child = joinEntry(path, e.name);
    WalkAction a = fn(child, e.name, e.isDir, nullptr);
    if (a == WalkAction::kStop) return false;
    // Links arrive with isDir false because their d_type is not DT_DIR, so they are reported but
    // never descended.
    if (a == WalkAction::kSkipDir || !e.isDir) continue;
    if (!walkIn(child, e.name, fn)) return false;
  }
  return true;
}

}  // namespace

std::string joinEntry(std::string_view path, std::string_view name) {
  // Keeps paths relative to "." free of a "./" prefix: joinEntry(".", "a") gives "a", and
  // joinEntry("src/", "a") gives "src/a".
  if (path == ".") return std::string(name);
  std::string out(path);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::expected<std::vector<DirEntry>, base::Error> readDirSorted(const std::string& dir) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO. The fstat below then rejects
  // anything that is not a directory.
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(fileutil::PathError("open", dir, errno));
  struct stat self {};
  if (::fstat(fd, &self) != 0 || !S_ISDIR(self.st_mode)) {
    int e = S_ISDIR(self.st_mode) ? errno : ENOTDIR;
    ::close(fd);
    return base::Fail(fileutil::PathError("readdirent", dir, e));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return base::Fail(fileutil::PathError("open", dir, e));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read once the loop ends.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    // Some filesystems report no type. fstatat with AT_SYMLINK_NOFOLLOW keeps links reported as
    // non-directories in that case too.
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), isDir});
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(fileutil::PathError("read", dir, e));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void walkDir(const std::string& root, const WalkFunc& fn) {
  // The starting path is followed when it is a link: the caller named it on purpose.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    base::Error err = fileutil::PathError("stat", root, errno);
    fn(root, root, false, &err);
    return;
  }
  // The reported name is the last path element. A root ending in "/" keeps the whole path as its
  // name, e.g. "src/" rather than an empty string.
  size_t slash = root.find_last_of('/');
  std::string_view name = slash == std::string::npos || slash + 1 == root.size()
                              ? std::string_view(root)
                              : std::string_view(root).substr(slash + 1);
  bool isDir = S_ISDIR(st.st_mode);
  WalkAction a = fn(root, name, isDir, nullptr);
  // Only kContinue on the root starts the descent. kSkipDir on a directory root walks nothing
  // below it.
  if (a != WalkAction::kContinue || !isDir) return;
  walkIn(root, name, fn);
}

}  // namespace tarnwick::tool::builtin
