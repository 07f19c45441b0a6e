// Rewriting a file that the user owns (a project file the agent edits) so that a failure
// at any step leaves the previous content whole, while the file keeps what an in-place
// write would keep: its permission bits, its owner where we may set it, and any symbolic
// link that leads to it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::fileutil {

/// Replaces the content of path with data. The bytes go to a new temporary file in the
/// directory of the file that path finally names (the end of its chain of symbolic links,
/// which stay in place), which is synced and then renamed over that file. An existing file
/// keeps its permission bits and, where the process may set them, its owner and group; a
/// new file gets mode 0644. A file that an in-place write could not open for writing
/// (read-only for us) is refused as such, and anything but a regular file in its place
/// fails with "open <path>: not a regular file". On any failure the file is untouched and
/// no temporary file remains. Errors read "<op> <path>: <reason>" and name path as given.
/// Hard links to the old file keep the old content, since the rename makes a new file.
/// A path holding a NUL byte is refused.
base::Status SafeWriteFile(const std::string& path, std::string_view data);
/// SafeWriteFile whose result has exactly the permission bits mode, whatever the bits of
/// the file it replaces (secrets end owner-only).
base::Status SafeWriteFileMode(const std::string& path, std::string_view data, unsigned mode);

/// SafeWriteFile of the entry name of the directory open at dir (any descriptor of it,
/// O_PATH too). The entry itself is replaced: a link in its place is refused as not a
/// regular file, so callers follow links first. The temporary file is made, and renamed
/// over name, relative to dir. Errors as SafeWriteFile's, naming path.
base::Status SafeWriteFileAt(int dir, const std::string& name, std::string_view data,
                             const std::string& path);
/// The same with the result's permission bits set to mode (a negative mode keeps them).
base::Status SafeWriteFileAt(int dir, const std::string& name, std::string_view data,
                             const std::string& path, int mode);

/// The file that path finally names: path itself unless it is a symbolic link, else the
/// link's target (relative targets taken against the link's directory), followed up to 40
/// links. The target need not exist. Errors read "open <path>: <reason>".
std::expected<std::string, base::Error> FinalLinkTarget(const std::string& path);

}  // namespace tarnwick::fileutil
