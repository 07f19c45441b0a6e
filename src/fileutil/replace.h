// Atomic replacement of a file by a finished temporary file.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwick::fileutil {

/// Moves the finished temporary file tmp onto target by rename. When the rename is refused,
/// copies tmp's content and permission bits onto target and removes tmp; if that copy fails
/// part-way, target gets its previous content back. The error, when both fail, is the
/// rename's.
base::Status ReplaceFile(const std::string& tmp, const std::string& target);

/// Writes data to a new temporary file beside target (mode perm) and replaces target with
/// it; the temporary file never survives a failure.
base::Status WriteFileAtomic(const std::string& target, std::string_view data, int perm = 0644);

/// Writes all of data to the descriptor fd, retrying short writes; false with errno set on
/// failure.
bool WriteAll(int fd, std::string_view data);

/// An error from errno in Go's style: "<op> <path>: <strerror>", with the kind matching
/// the errno (not exist, exists, permission ...).
base::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace tarnwick::fileutil
