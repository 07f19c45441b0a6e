#include "memory/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"

namespace tarnwick::memory {

bool isAbsPath(std::string_view p) { return fileutil::IsAbsPath(p); }
std::string cleanPath(std::string_view p) { return fileutil::CleanPath(p); }
std::string joinPath(std::string_view a, std::string_view b) { return fileutil::JoinPath(a, b); }
std::expected<std::string, base::Error> absPath(std::string_view p) {
  return fileutil::AbsPath(p);
}
std::string dirName(std::string_view p) { return fileutil::DirName(p); }

base::Status mkdirAll(const std::string& dir) { return fileutil::MkdirAll(dir); }

std::expected<std::string, base::Error> readFile(const std::string& path) {
  auto f = fileutil::ReadRegularFile(path);
  if (!f) return base::Fail(f.error());
  return std::move(f->Text);
}

base::Status writeFileInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fileutil::PathError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(fileutil::PathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(fileutil::PathError("close", path, errno));
  return {};
}

}  // namespace tarnwick::memory
