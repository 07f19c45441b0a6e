/*
 * Handles POSIX path strings lexically (cleaning, joining, taking the directory, making absolute);
 * PhysicalCleanPath and MkdirAll are the parts that consult the file system. forEachElement is the
 * shared splitter, and most functions finish by passing their result through CleanPath.
 * PhysicalCleanPath differs from CleanPath only where a ".." follows a prefix that realpath shows
 * to run through a link.
 */
#include "fileutil/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fileutil/replace.h"

namespace tarnwick::fileutil {

namespace {

// Calls f on each element of p between slashes that is neither empty nor "." and stops
// early when f returns false.
template <class F>
void forEachElement(std::string_view p, F f) {
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    // Empty elements from repeated or trailing slashes are skipped along with ".".
    if (!elem.empty() && elem != "." && !f(elem)) return;
  }
}

}  // namespace

bool IsAbsPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  forEachElement(p, [&](std::string_view elem) {
    if (elem != "..") {
      parts.push_back(elem);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(elem);
    }
    return true;
  });
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::expected<std::string, base::Error> AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::Fail(PathError("getwd", ".", errno));
  return JoinPath(buf, p);
}

bool HasDotDot(std::string_view p) {
  bool found = false;
  forEachElement(p, [&](std::string_view elem) {
    // The walk stops at the first ".." element; "a..b" is not one.
    found = elem == "..";
    return !found;
  });
  return found;
}

namespace {

// The real path of the clean path prefix when it differs from prefix made absolute (a link
// lies on it); nothing when it does not, or when it cannot be resolved.
std::optional<std::string> linkedRealPath(const std::string& prefix) {
  char buf[PATH_MAX];
  if (!::realpath(prefix.c_str(), buf)) return std::nullopt;
  auto abs = AbsPath(prefix);
  if (!abs || *abs == buf) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string PhysicalCleanPath(std::string_view p) {
  if (!HasDotDot(p)) return CleanPath(p);
  std::string cur = IsAbsPath(p) ? "/" : "";
  auto append = [&cur](std::string_view elem) {
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += elem;
  };
  forEachElement(p, [&](std::string_view elem) {
    // A ".." is applied only when there is a real element to remove; at the start or after another
    // ".." it is kept, and at the root it is dropped.
    bool lexicalUp = elem == ".." && !cur.empty() && cur != "/" && cur != ".." &&
                     !cur.ends_with("/..");
    if (!lexicalUp) {
      if (elem != ".." || cur != "/") append(elem);
      return true;
    }
    // A prefix that passes through a link is replaced by its absolute real path before stepping
    // up. E.g. with "l" linking to "/x/y", "l/.." gives "/x", not ".".
    if (auto real = linkedRealPath(cur)) cur = *real;
    cur = DirName(cur);
    // DirName of a bare name is "."; clearing it keeps the next append from producing "./name".
    if (cur == ".") cur.clear();
    return true;
  });
  return cur.empty() ? "." : CleanPath(cur);
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" rather than "."; "a/b/" gives "a/b".
  return CleanPath(p.substr(0, slash + 1));
}

base::Status MkdirAll(const std::string& dir, int mode) {
  struct stat st {};
  // An existing non-directory fails with ENOTDIR instead of being created over.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  // The recursion ends at ".", "/", or where DirName returns its input.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st2 = MkdirAll(parent, mode); !st2) return st2;
  }
  // EEXIST is accepted, since the directory can appear between the stat and the mkdir.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return base::Fail(PathError("mkdir", dir, errno));
  }
  return {};
}

}  // namespace tarnwick::fileutil
