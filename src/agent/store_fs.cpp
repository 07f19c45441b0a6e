/*
 * Filesystem helpers: reading a regular file's bytes, joining and splitting '/'-separated paths as
 * plain strings, creating a directory tree and writing a buffer fully to a descriptor. MkdirAll
 * uses DirOf to walk up until it reaches an ancestor that exists.
 */
#include "agent/store_fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fileutil/read.h"
#include "fileutil/replace.h"

namespace tarnwick::agent {

std::expected<std::string, base::Error> ReadFileBytes(const std::string& path) {
  auto content = fileutil::ReadRegularFile(path);
  if (!content) return std::unexpected(content.error());
  return std::move(content->Text);
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  // An empty directory returns the name as given, without normalizing it.
  if (directory.empty()) return std::string(name);
  std::string joined =
      (std::filesystem::path(directory) / std::filesystem::path(name)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined.empty() ? std::string(".") : joined;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash only at the start means the parent is root, e.g. DirOf("/a") is "/".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // After trailing slashes are trimmed, "/a/b/" gives "b", while "/" stays "/".
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path
                                                                         : path.substr(slash + 1));
}

base::Status MkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fileutil::PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirOf(path);
  // Recursion stops at "." and "/", and when DirOf cannot shorten the path.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  // EEXIST counts as success, since the directory may appear between the stat and the mkdir.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(fileutil::PathError("mkdir", path, errno));
  }
  return {};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // Writes interrupted by a signal are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes would otherwise loop forever, so it fails with errno set to EIO for
      // the caller.
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tarnwick::agent
