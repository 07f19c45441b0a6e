/*
 * Looks for ignore files that exist but are neither regular files nor directories, in two passes.
 * specialIgnoreFileAbove checks each ancestor of the search folder, from its parent up to the
 * root, then the exclude file under the .git of the repository that holds it.
 * specialIgnoreFileBelow walks the search folder itself with the ignore-aware walker and stops at
 * the first such file it meets. Together they cover the search folder's own ignore files, which
 * only the walk below sees.
 */
#include "tool/builtin/ignore_guard.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "fileutil/path.h"
#include "tool/builtin/tables.h"
#include "tool/builtin/walk.h"
#include "tool/builtin/walk_ignore.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr std::array<std::string_view, 3> kIgnoreNames = {".gitignore", ".ignore", ".rgignore"};

bool isIgnoreName(std::string_view name) {
  for (std::string_view n : kIgnoreNames) {
    if (n == name) return true;
  }
  return false;
}

// The first special ignore file directly in dir.
std::string specialIn(const std::string& dir) {
  for (std::string_view n : kIgnoreNames) {
    std::string p = fileutil::JoinPath(dir, n);
    if (isSpecialFile(p)) return p;
  }
  return "";
}

std::string excludeOf(const std::string& gitDir) {
  std::string p = gitDir + "/info/exclude";
  return isSpecialFile(p) ? p : "";
}

}  // namespace

bool isSpecialFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string specialIgnoreFileAbove(const std::string& dir) {
  std::string abs = absClean(dir);
  // Starts at the parent, because dir's own ignore files are entries of the walk in
  // specialIgnoreFileBelow.
  for (std::string cur = fileutil::DirName(abs);; cur = fileutil::DirName(cur)) {
    if (std::string p = specialIn(cur); !p.empty()) return p;
    if (cur == "/" || cur == ".") break;
  }
  std::string repo = findRepoRoot(abs);
  return repo.empty() ? "" : excludeOf(fileutil::JoinPath(repo, ".git"));
}

std::string specialIgnoreFileBelow(const std::string& root, const std::function<bool()>& stop) {
  WalkIgnorer ig(root);
  std::string found;
  walkDir(root,
          [&](const std::string& path, std::string_view name, bool isDir, const base::Error* err) {
            if (stop()) return WalkAction::kStop;
            if (err) return WalkAction::kSkipDir;
            // The root passes without any check, so its own ignore files are still judged below as
            // entries.
            if (path == root) return WalkAction::kContinue;
            // A .git entry is never entered: it is only probed for info/exclude, and a special
            // exclude file ends the walk.
            if (name == ".git") {
              found = excludeOf(path);
              return found.empty() ? WalkAction::kSkipDir : WalkAction::kStop;
            }
            if (!isDir) {
              if (isIgnoreName(name) && isSpecialFile(path)) found = path;
              return found.empty() ? WalkAction::kContinue : WalkAction::kStop;
            }
            if (isHiddenName(name)) return WalkAction::kSkipDir;
            // ripgrep has no list of skipped folders: only the rules leave one out.
            bool left = ig.skip(path, name, true);
            // A folder that the walker leaves out by its name alone stays in unless the
            // repository's rules themselves ignore it.
            if (left && isSkippedDir(name)) left = ig.ignored(absClean(path), true);
            if (left) return WalkAction::kSkipDir;
            ig.enter(path);
            return WalkAction::kContinue;
          });
  return found;
}

}  // namespace tarnwick::tool::builtin
