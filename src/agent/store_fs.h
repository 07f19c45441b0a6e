// Small file-system helpers of the conversation store: whole-file reads, lexical path
// joins and directory creation, with errors in the "<op> <path>: <reason>" form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::agent {

/// The whole content of a regular file; errors as "open <path>: ..." / "read <path>: ...".
/// A FIFO, device or directory fails at once with "read <path>: not a regular file".
std::expected<std::string, base::Error> ReadFileBytes(const std::string& path);

/// directory joined with name and cleaned lexically; name alone when directory is empty.
std::string JoinPath(std::string_view directory, std::string_view name);
/// The directory part of path ("." when there is none).
std::string DirOf(std::string_view path);
/// The last element of path.
std::string BaseOf(std::string_view path);

/// Creates path and its parents with mode 0755; "mkdir <path>: <reason>" on failure.
base::Status MkdirAll(const std::string& path);

/// Writes all of data to fd; false with errno set on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace tarnwick::agent
