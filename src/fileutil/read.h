// Reading whole files that the program did not write itself (instruction documents,
// memories, their imports) without letting a FIFO or a device hang or flood it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.h"

namespace tarnwick::fileutil {

/// A regular file opened for reading; owns its descriptor. Move-only.
class RegularFile {
 public:
  RegularFile(int fd, std::string path, const struct stat& st)
      : fd_(fd), path_(std::move(path)), st_(st) {}
  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  /// The file's information, taken on the opened descriptor.
  const struct stat& info() const { return st_; }
  /// Reads until n bytes are in buf or the file ends; the count read. A failure is
  /// "read <path>: <reason>".
  std::expected<size_t, base::Error> ReadFull(char* buf, size_t n);

 private:
  int fd_ = -1;
  std::string path_;
  struct stat st_ {};
};

/// Opens path for reading when it is a regular file (a link to one is followed). The type
/// is checked before opening and again on the opened descriptor, and the open never
/// blocks, so a FIFO, device, socket or directory fails at once with
/// "read <path>: not a regular file" (IsNotRegular); a failed open is
/// "open <path>: <reason>".
std::expected<RegularFile, base::Error> OpenRegularFile(const std::string& path);

/// True for OpenRegularFile's refusal of something that is not a regular file. Its text is
/// complete: callers that wrap other read failures as "read <path>: ..." pass it unchanged.
bool IsNotRegular(const base::Error& err);

struct FileContent {
  std::string Text;
  dev_t Device = 0;  // with Inode, the identity of the file read
  ino_t Inode = 0;
  bool Truncated = false;  // the file was longer than the limit
};

/// Reads a regular file, at most limit bytes (cut on a UTF-8 boundary, Truncated set).
/// The file is opened without blocking and its type checked on the opened descriptor, so
/// anything but a regular file (FIFO, device, directory) fails with
/// "read <path>: not a regular file" instead of blocking or reading forever. The text keeps
/// at least spare bytes of capacity after its end (for parsers that read past the end).
std::expected<FileContent, base::Error> ReadRegularFile(const std::string& path,
                                                        size_t limit = SIZE_MAX, size_t spare = 0);
/// The same for a file already opened (and its type checked) by OpenRegularFile, read
/// from its current offset.
std::expected<FileContent, base::Error> ReadRegularFile(RegularFile& file, size_t limit = SIZE_MAX,
                                                        size_t spare = 0);

}  // namespace tarnwick::fileutil
