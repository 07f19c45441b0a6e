// Path keys for evidence: one normalised text per file, so that the same file named in
// different spellings (case, separators, "." and ".." elements) compares equal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::evidence {

/// Whose rules shape a path key: Windows (separator "\", volume names such as "C:" and
/// "\\host\share") or POSIX (separator "/").
enum class PathStyle { kWindows, kPosix };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

/// Trims white space (blank gives ""), turns every "\" and "/" into the style's
/// separator, cleans the path lexically, and lower-cases the whole text.
std::string normalizePath(std::string_view path, PathStyle style = kNativePathStyle);

/// normalizePath of each path; empty results are dropped, order kept.
std::vector<std::string> normalizePaths(const std::vector<std::string>& paths,
                                        PathStyle style = kNativePathStyle);

/// Lexical cleaning with the style's rules: repeated separators become one, "." elements
/// go, ".." removes the element before it (at the root it is dropped), trailing
/// separators go, a volume name is kept, and nothing left becomes ".". The path must
/// already use the style's separator.
std::string cleanPath(std::string_view path, PathStyle style);

}  // namespace tarnwick::evidence
