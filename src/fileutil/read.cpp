#include "fileutil/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "fileutil/replace.h"

namespace tarnwick::fileutil {

std::expected<FileContent, base::Error> ReadRegularFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::NewError("read " + path + ": not a regular file"));
  }
  FileContent out;
  out.Device = st.st_dev;
  out.Inode = st.st_ino;
  char buf[16384];
  for (;;) {
    size_t want = sizeof buf;
    // One byte past the limit tells a file of exactly limit bytes from a longer one.
    if (limit != SIZE_MAX && out.Text.size() + want > limit + 1) want = limit + 1 - out.Text.size();
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.Text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (limit != SIZE_MAX && out.Text.size() > limit) {
    out.Text.resize(base::FloorRuneBoundary(out.Text, limit));
    out.Truncated = true;
  }
  return out;
}

}  // namespace tarnwick::fileutil
