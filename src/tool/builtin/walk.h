// Depth-first directory walks for the search and listing tools: the starting path first,
// then the entries of each directory in byte order of their names. Links are not
// followed: a link is reported as what it is, never descended.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::tool::builtin {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

/// The entries of dir sorted by name, without "." and "..". "open <dir>: <reason>" or
/// "read <dir>: <reason>" on failure.
std::expected<std::vector<DirEntry>, base::Error> readDirSorted(const std::string& dir);

enum class WalkAction { kContinue, kSkipDir, kStop };

/// Called for each entry: its path (the root joined with the names below it), its name
/// and whether it is a directory; err is set when the entry could not be looked up, or,
/// in a second call for the same directory, when its entries could not be read.
using WalkFunc = std::function<WalkAction(const std::string& path, std::string_view name,
                                          bool isDir, const base::Error* err)>;

/// Walks root (followed when it is a link). Depth is bounded only by the tree (each level holds one
/// open listing at most briefly: entries are read whole before descending).
void walkDir(const std::string& root, const WalkFunc& fn);

/// path and name joined by "/"; "." as path gives name alone.
std::string joinEntry(std::string_view path, std::string_view name);

}  // namespace tarnwick::tool::builtin
