// Lexical POSIX path handling shared by every package that names files: cleaning,
// joining and making absolute, without touching the file system beyond getcwd.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::fileutil {

/// Lexical cleaning: repeated slashes become one, "." elements go, ".." removes the element
/// before it (and is dropped at the root), trailing slashes go; nothing left gives ".".
std::string CleanPath(std::string_view p);
/// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string JoinPath(std::string_view a, std::string_view b);
/// p joined to the working directory when relative, cleaned; the error when the working
/// directory is unknown.
std::expected<std::string, base::Error> AbsPath(std::string_view p);
/// Everything but the last element ("." for a bare name, "/" for the root).
std::string DirName(std::string_view p);
bool IsAbsPath(std::string_view p);

/// True when p has a ".." element.
bool HasDotDot(std::string_view p);
/// p cleaned so that it names the file the kernel reaches through p: a ".." that follows a
/// symbolic link leaves the link's target, not the link's name, so the prefix before it is
/// replaced by its real path (absolute) first. Where the prefix has no link or cannot be
/// resolved (it does not exist), ".." is applied lexically, as CleanPath does; a path
/// without ".." comes back as CleanPath gives it. Reads the file system (realpath).
std::string PhysicalCleanPath(std::string_view p);

/// Creates dir and its missing parents with mode (0755 by default, less the umask); an
/// existing directory is fine and keeps its mode.
base::Status MkdirAll(const std::string& dir, int mode = 0755);

}  // namespace tarnwick::fileutil
