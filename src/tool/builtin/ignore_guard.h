// The ignore files ripgrep opens on its own (.gitignore, .ignore and .rgignore in every
// directory it searches and in the ancestors of the search path, and .git/info/exclude of
// each repository) are opened without O_NONBLOCK: a FIFO there blocks ripgrep for good and
// a device feeds it without end. These checks find such a file, so the search can be
// refused with a clear error instead of waiting on it.
#pragma once

#include <functional>
#include <string>

namespace tarnwick::tool::builtin {

/// True when path exists (links followed) and is neither a regular file nor a directory.
bool isSpecialFile(const std::string& path);

/// The first special ignore file that ripgrep reads for a search of dir before walking it:
/// the ignore files of dir's ancestors and the exclude file of the repository holding dir.
/// Empty when there is none.
std::string specialIgnoreFileAbove(const std::string& dir);

/// The first special ignore file in the tree under root that ripgrep would reach: the walk
/// leaves out hidden folders and folders the repository's rules ignore, as ripgrep's
/// many-thread walker does (its one-thread walker also reads the ignore files of the
/// folders it skips, so ripgrep is never run with one thread).
/// stop is asked between entries; the walk ends early (giving empty) once it says true.
std::string specialIgnoreFileBelow(const std::string& root, const std::function<bool()>& stop);

}  // namespace tarnwick::tool::builtin
