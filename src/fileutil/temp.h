// Exclusive temporary files: the first half of every atomic rewrite (write the temporary
// file, then move it onto the target with ReplaceFile).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::fileutil {

/// An open temporary file: the caller owns fd (close it) and the file at path (rename or
/// remove it).
struct TempFile {
  int fd = -1;
  std::string path;
};

/// Creates a new file in directory named prefix + random digits + suffix, exclusively
/// (never an existing file or a link planted under that name), with mode 0600; returns
/// its descriptor and path, the directory joined lexically. An empty directory means the
/// working directory. Errors as "open <path>: <reason>".
std::expected<TempFile, base::Error> CreateTemp(const std::string& directory,
                                                std::string_view prefix, std::string_view suffix);

}  // namespace tarnwick::fileutil
