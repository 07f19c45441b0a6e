#include "fileutil/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil/replace.h"

namespace tarnwick::fileutil {
namespace {

base::Error writeNotRegular(const std::string& path) {
  return base::NewError("write " + path + ": not a regular file");
}

// Opens path for writing without blocking and without truncating yet; only a regular file
// (or a new one) comes back.
std::expected<int, base::Error> openRegular(const std::string& path, int perm) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(perm));
  // ENXIO: a FIFO without a reader, or a socket.
  if (fd < 0 && errno == ENXIO) return base::Fail(writeNotRegular(path));
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(writeNotRegular(path));
  }
  return fd;
}

}  // namespace

namespace {

base::Status writeOpen(const std::string& path, std::string_view data, int perm, bool setMode) {
  auto fd = openRegular(path, perm);
  if (!fd) return base::Fail(fd.error());
  auto fail = [&](int err) {
    ::close(*fd);
    return base::Fail(PathError("write", path, err));
  };
  if (setMode && ::fchmod(*fd, static_cast<mode_t>(perm)) != 0) {
    int err = errno;
    ::close(*fd);
    return base::Fail(PathError("chmod", path, err));
  }
  // Written over the old bytes, then cut to length: a truncation to zero before the write
  // makes ext4 flush the file on close, which costs milliseconds on every rewrite.
  const off_t size = static_cast<off_t>(data.size());
  while (!data.empty()) {
    ssize_t n = ::write(*fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::ftruncate(*fd, size) != 0) return fail(errno);
  if (::close(*fd) != 0) return base::Fail(PathError("close", path, errno));
  return {};
}

}  // namespace

base::Status WriteRegularFile(const std::string& path, std::string_view data, int perm) {
  return writeOpen(path, data, perm, false);
}

base::Status WriteRegularFileMode(const std::string& path, std::string_view data, int perm) {
  return writeOpen(path, data, perm, true);
}

}  // namespace tarnwick::fileutil
