#include "fileutil/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "fileutil/replace.h"

namespace tarnwick::fileutil {
namespace {

class NotRegularError final : public base::ErrorData {
 public:
  explicit NotRegularError(const std::string& path)
      : msg_("read " + path + ": not a regular file") {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

base::Error notRegular(const std::string& path) { return base::MakeError<NotRegularError>(path); }

}  // namespace

RegularFile::RegularFile(RegularFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), st_(o.st_) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    st_ = o.st_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, base::Error> RegularFile::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(PathError("read", path_, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

std::expected<RegularFile, base::Error> OpenRegularFile(const std::string& path) {
  // Checking before the open keeps a device from being opened at all (opening one can
  // have effects of its own); the check on the descriptor below closes the race.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return base::Fail(notRegular(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // ENXIO: a socket.
  if (fd < 0 && errno == ENXIO) return base::Fail(notRegular(path));
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(notRegular(path));
  }
  return RegularFile(fd, path, st);
}

bool IsNotRegular(const base::Error& err) { return base::As<NotRegularError>(err) != nullptr; }

std::expected<FileContent, base::Error> ReadRegularFile(const std::string& path, size_t limit,
                                                        size_t spare) {
  auto file = OpenRegularFile(path);
  if (!file) return base::Fail(file.error());
  return ReadRegularFile(*file, limit, spare);
}

std::expected<FileContent, base::Error> ReadRegularFile(RegularFile& file, size_t limit,
                                                        size_t spare) {
  FileContent out;
  out.Device = file.info().st_dev;
  out.Inode = file.info().st_ino;
  // One byte past the limit tells a file of exactly limit bytes from a longer one.
  const size_t most = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  // Straight into the text, sized from the file's length (and grown for a file that grows
  // or reports no length): appending chunk by chunk costs several times the reading.
  size_t length = file.info().st_size > 0 ? static_cast<size_t>(file.info().st_size) : 0;
  size_t want = std::min(std::max<size_t>(length + 1, 4096), most);
  for (;;) {
    out.Text.reserve(want + spare);
    const size_t have = out.Text.size();
    base::Error failed;
    out.Text.resize_and_overwrite(want, [&](char* buf, size_t n) {
      auto got = file.ReadFull(buf + have, n - have);
      if (!got) failed = got.error();
      return have + (got ? *got : 0);
    });
    if (failed) return base::Fail(failed);
    if (out.Text.size() < want || want == most) break;
    want = want > most / 2 ? most : want * 2;
  }
  if (limit != SIZE_MAX && out.Text.size() > limit) {
    out.Text.resize(base::FloorRuneBoundary(out.Text, limit));
    out.Truncated = true;
  }
  return out;
}

}  // namespace tarnwick::fileutil
