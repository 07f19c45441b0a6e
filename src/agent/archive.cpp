// Archive files: the only copy of what compaction and pruning take out of a conversation,
// so each batch gets a file of its own that is never overwritten.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "agent/compaction.h"
#include "agent/log_file.h"
#include "agent/store_fs.h"
#include "agent/store_time.h"
#include "fileutil/replace.h"
#include "fileutil/temp.h"

namespace tarnwick::agent {

namespace {

// YYYYMMDD-HHMMSS.mmm in local time.
std::string archiveStamp(const StoreTime& now) {
  std::time_t tt = static_cast<std::time_t>(now.unix);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     now.nsec / 1'000'000);
}

// Opens a new archive file, adding "-1", "-2" ... to the stamp while the name is taken.
std::expected<fileutil::TempFile, base::Error> createArchive(const std::string& directory,
                                                             const std::string& stamp) {
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? stamp + ".jsonl" : fmt::format("{}-{}.jsonl", stamp, n);
    std::string path = JoinPath(directory, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fileutil::TempFile{fd, path};
    if (errno != EEXIST || n >= 100000) {
      return std::unexpected(fileutil::PathError("open", path, errno));
    }
  }
}

}  // namespace

std::expected<std::string, base::Error> archiveMessages(
    const std::string& directory, const std::vector<provider::Message>& messages) {
  return archiveMessagesAt(directory, messages, NowUTC());
}

std::expected<std::string, base::Error> archiveMessagesAt(
    const std::string& directory, const std::vector<provider::Message>& messages,
    const StoreTime& now) {
  if (auto s = MkdirAll(directory); !s) return std::unexpected(s.error());
  auto file = createArchive(directory, archiveStamp(now));
  if (!file) return std::unexpected(file.error());
  bool ok = WriteAll(file->fd, EncodeLog(messages));
  int err = errno;
  if (ok && ::fsync(file->fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(file->fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // Nothing is removed from the conversation when its archive failed, so a partial
    // archive is only clutter.
    ::unlink(file->path.c_str());
    return std::unexpected(fileutil::PathError("write", file->path, err));
  }
  return file->path;
}

}  // namespace tarnwick::agent
