// Fixed tables that several built-in tools read: the folders no walk descends into and
// the kinds of evidence a completed step may cite. Constant data, safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace tarnwick::tool::builtin {

/// Folders that the ignore-aware walker and the recursive glob never descend into (except
/// a walk's own starting folder). Compared exactly, case-sensitive.
inline constexpr std::array<std::string_view, 10> kSkippedDirs = {
    ".git",   ".svn",  ".hg",         ".jj",         "node_modules",
    "vendor", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache"};

/// The evidence kinds that step completion accepts.
inline constexpr std::array<std::string_view, 4> kEvidenceKinds = {"verification", "diff", "files",
                                                                   "manual"};

bool isSkippedDir(std::string_view name);
bool isEvidenceKind(std::string_view kind);

}  // namespace tarnwick::tool::builtin
