// Reading whole files that the program did not write itself (instruction documents,
// memories, their imports) without letting a FIFO or a device hang or flood it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"

namespace tarnwick::fileutil {

struct FileContent {
  std::string Text;
  dev_t Device = 0;  // with Inode, the identity of the file read
  ino_t Inode = 0;
  bool Truncated = false;  // the file was longer than the limit
};

/// Reads a regular file, at most limit bytes (cut on a UTF-8 boundary, Truncated set).
/// The file is opened without blocking and its type checked on the opened descriptor, so
/// anything but a regular file (FIFO, device, directory) fails with
/// "read <path>: not a regular file" instead of blocking or reading forever.
std::expected<FileContent, base::Error> ReadRegularFile(const std::string& path,
                                                        size_t limit = SIZE_MAX);

}  // namespace tarnwick::fileutil
