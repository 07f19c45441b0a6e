// The ignore-aware walker's judge: for one directory walk, which entries are left out
// (hidden names, skipped folders, and what the repository's ignore rules ignore). It reads
// the rules where git does (the user's global excludes file, .git/info/exclude and the
// .gitignore files of the repository), anchors nested files' patterns at the repository
// root, and keeps a stack of rule sets that follows the walk. One walker per walk, used by
// the one thread running it; nothing is cached between walks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/builtin/gitignore.h"

namespace tarnwick::tool::builtin {

class WalkIgnorer {
 public:
  /// Prepares a walk starting at root: finds the repository, reads the repository-level
  /// rules and the .gitignore files from the repository root down to root. A walk that
  /// starts inside a hidden or ignored folder is not filtered at all.
  explicit WalkIgnorer(std::string_view root);

  /// Whether the walk leaves the entry out (a directory left out is not descended).
  bool skip(std::string_view path, std::string_view name, bool isDir);
  /// Reads the directory's own .gitignore before the walk reads its entries.
  void enter(std::string_view dir);
  /// The rule test alone, for an absolute path.
  bool ignored(const std::string& abs, bool isDir) const;

  const std::string& root() const { return root_; }
  const std::string& repoRoot() const { return repoRoot_; }
  bool disabled() const { return disabled_; }
  /// The top frame's patterns (none for an empty stack).
  std::vector<std::string> topPatterns() const;

 private:
  struct Frame {
    std::string dir;
    std::vector<std::string> patterns;
    std::shared_ptr<const GitIgnore> gi;  // absent without patterns
  };
  void push(std::string dir, std::vector<std::string> inherited, std::vector<std::string> lines);

  std::string root_;
  std::string repoRoot_;
  bool disabled_ = false;
  std::vector<Frame> frames_;
};

/// The absolute, cleaned form of path (the cleaned path when the working directory is
/// unknown).
std::string absClean(std::string_view path);
/// The relative path from base to target, "/"-separated; empty when there is none.
std::string relSlash(std::string_view base, std::string_view target);
/// True when path is dir or lies below it (lexically).
bool underDir(std::string_view path, std::string_view dir);
/// Longer than one character, begins with "." and is not "..".
bool isHiddenName(std::string_view name);
/// The lines of file split at "\n"; none when it cannot be read. Bounded in size.
std::vector<std::string> readIgnoreLines(const std::string& file);
/// The lines of a .gitignore in directory dir (relative to the repository root) as
/// patterns anchored at the repository root; comments and blank lines dropped.
std::vector<std::string> reanchorLines(const std::vector<std::string>& lines, std::string_view dir);
std::string reanchorPattern(std::string_view pattern, std::string_view dir);
/// The directories from just below top down to bottom itself, outermost first.
std::vector<std::string> ancestorsBetween(std::string_view top, std::string_view bottom);
/// The nearest directory at or above start holding an entry ".git"; empty when none.
std::string findRepoRoot(std::string_view start);
/// True when path exists (links followed).
bool statFile(const std::string& path);
/// The user's global excludes file, or empty.
std::string globalExcludesFile();
/// The excludes file named in the user's git configuration, or empty.
std::string gitConfigExcludesFile();
/// The user-level git configuration files, in the order consulted.
std::vector<std::string> gitConfigPaths();
/// core.excludesFile of one git configuration file, or empty.
std::string scanGitConfigExcludes(const std::string& file);
/// path with a leading "~" replaced by the home directory.
std::string expandHome(std::string_view path);

}  // namespace tarnwick::tool::builtin
