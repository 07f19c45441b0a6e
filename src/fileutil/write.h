// Writing a file in place without letting a FIFO or a device in its place hang the program.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::fileutil {

/// Writes data over path in place: created with mode perm when absent, truncated and
/// rewritten when it is a regular file (a link to one is followed). Anything else in its
/// place (FIFO, device, socket) fails at once with "write <path>: not a regular file": the
/// file is opened without blocking and its type checked on the descriptor before anything
/// is truncated or written. Not atomic.
base::Status WriteRegularFile(const std::string& path, std::string_view data, int perm = 0644);

/// WriteRegularFile that also gives an existing file mode perm, set on the open descriptor
/// before anything is written, so a secret never sits in a file wider than perm.
base::Status WriteRegularFileMode(const std::string& path, std::string_view data, int perm);

}  // namespace tarnwick::fileutil
