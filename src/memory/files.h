// Small file-system and path helpers shared by the memory store and the instruction
// documents: lexical POSIX path handling, directory creation and whole-file reads, with
// errors in the "<op> <path>: <reason>" form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::memory {

/// Lexical cleaning: repeated slashes become one, "." elements go, ".." removes the element
/// before it (and is dropped at the root), trailing slashes go; nothing left gives ".".
std::string cleanPath(std::string_view p);
/// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string joinPath(std::string_view a, std::string_view b);
/// p joined to the working directory when relative, cleaned; the error when the working
/// directory is unknown.
std::expected<std::string, base::Error> absPath(std::string_view p);
/// Everything but the last element ("." for a bare name, "/" for the root).
std::string dirName(std::string_view p);
bool isAbsPath(std::string_view p);

/// Creates dir and its missing parents with mode 0755; an existing directory is fine.
base::Status mkdirAll(const std::string& dir);
/// The whole content of a regular file (anything else fails rather than blocking).
std::expected<std::string, base::Error> readFile(const std::string& path);

}  // namespace tarnwick::memory
