// Small file-system and path helpers shared by the memory store and the instruction
// documents: lexical POSIX path handling, directory creation and whole-file reads, with
// errors in the "<op> <path>: <reason>" form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::memory {

// The path helpers of fileutil/path.h (CleanPath, JoinPath, AbsPath, DirName, IsAbsPath
// and MkdirAll) under the names this package's callers use.
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
std::expected<std::string, base::Error> absPath(std::string_view p);
std::string dirName(std::string_view p);
bool isAbsPath(std::string_view p);
base::Status mkdirAll(const std::string& dir);

/// The whole content of a regular file (anything else fails rather than blocking).
std::expected<std::string, base::Error> readFile(const std::string& path);

}  // namespace tarnwick::memory
