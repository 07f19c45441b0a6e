/*
 * Finds files and folders under a root whose lower-cased name contains a query, walking the tree
 * anew on each call. Search checks the query, opens the root and hands a Walk to walk, which
 * recurses through listDir and sorts each hit into folder, name or path groups. Search then sorts
 * each group and joins them under the limit.
 */
#include "fileref/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.h"

namespace tarnwick::fileref {

namespace {

// Skipped as files or folders at any depth, matched on the bare name.
constexpr std::array<std::string_view, 8> kSkipNames = {".codex",       ".codegraph", ".DS_Store",
                                                        ".git",         ".npm",       ".pnpm-store",
                                                        "node_modules", "Thumbs.db"};
// Folder names skipped at any depth; files with these names are still found.
constexpr std::array<std::string_view, 2> kSkipDirNames = {"build", "dist"};
// Matched against the path relative to the root, so "bin" is skipped at the top but "src/bin" is
// not.
constexpr std::array<std::string_view, 6> kSkipDirPaths = {
    "bin", "desktop/frontend/wailsjs", "npm/.stage", "site/.astro", "stage", "tmp"};

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// hidden admits dot-names only when the query starts with "."; count and stopped end every level
// of the recursion once kMaxEntries is passed.
struct Walk {
  std::string query;
  bool hidden = false;
  int count = 0;
  bool stopped = false;
  std::vector<SearchResult> dirs, names, paths;
};

// The names in a folder in byte order; empty when it cannot be read.
std::vector<std::string> listDir(int dirfd) {
  std::vector<std::string> names;
  int fd = ::dup(dirfd);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Sorting fixes the visit order, so which entries fall under the entry cap does not depend on
  // the file system's order.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the folder open at dirfd, whose path relative to the root is rel ("" for the root).
// Folders are opened relative to their parent without following links, so the walk stays
// inside the tree and never loops. The depth is bounded by the entry count.
void walk(Walk& w, int dirfd, const std::string& rel) {
  for (const std::string& name : listDir(dirfd)) {
    if (w.stopped) return;
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // Without following links, a link is neither a folder nor a regular file here, so links are
    // never entered or listed.
    bool readable = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!readable) continue;
    // Only entries that could be stat'ed count; the 10,001st ends the whole walk, not just this
    // folder.
    if (++w.count > kMaxEntries) {
      w.stopped = true;
      return;
    }
    bool hiddenName = name.front() == '.';
    std::string lower = base::ToLower(name);
    if (S_ISDIR(st.st_mode)) {
      if (in(kSkipNames, name) || in(kSkipDirNames, name) || in(kSkipDirPaths, path) ||
          (hiddenName && !w.hidden)) {
        continue;
      }
      if (lower.find(w.query) != std::string::npos) w.dirs.push_back({path, true});
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      walk(w, sub, path);
      ::close(sub);
      continue;
    }
    if (in(kSkipNames, name) || (hiddenName && !w.hidden) || !S_ISREG(st.st_mode)) continue;
    if (lower.find(w.query) != std::string::npos) {
      w.names.push_back({path, false});
    } else if (pathSegmentContains(path, w.query)) {
      w.paths.push_back({path, false});
    }
  }
}

}  // namespace

// Only the segments are lowered, so the query must already be lower-case.
bool pathSegmentContains(std::string_view path, std::string_view query) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (base::ToLower(seg).find(query) != std::string::npos) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

std::vector<SearchResult> Search(const std::string& root, std::string_view query, int limit) {
  Walk w;
  w.query = base::ToLower(base::TrimSpace(query));
  // A query under two bytes, one holding a separator, or a non-positive limit gives nothing.
  if (w.query.size() < 2 || w.query.find_first_of("/\\") != std::string::npos || limit <= 0) {
    return {};
  }
  w.hidden = w.query.front() == '.';
  int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  walk(w, fd, "");
  ::close(fd);
  auto byPath = [](const SearchResult& a, const SearchResult& b) { return a.Path < b.Path; };
  std::sort(w.dirs.begin(), w.dirs.end(), byPath);
  std::sort(w.names.begin(), w.names.end(), byPath);
  std::sort(w.paths.begin(), w.paths.end(), byPath);
  std::vector<SearchResult> out;
  // Folder hits are added before the cap: limit 3 with five folder hits returns those five and no
  // files; limit 10 with two leaves room for eight.
  for (size_t i = 0; i < w.dirs.size() && i < kMaxDirHits; ++i) out.push_back(w.dirs[i]);
  auto cap = static_cast<size_t>(limit);
  for (auto& r : w.names) {
    if (out.size() >= cap) break;
    out.push_back(std::move(r));
  }
  for (auto& r : w.paths) {
    if (out.size() >= cap) break;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarnwick::fileref
