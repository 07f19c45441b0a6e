/*
 * Turns a tool's path argument into an absolute path with its symbolic links resolved, and decides
 * whether a write may land there. realPath first asks the kernel. When the whole path does not
 * exist, it strips trailing components until a prefix resolves, following dangling links by hand
 * up to kMaxLinks. confineTo checks that real path against each root in order with RelativeBelow.
 * confine skips the check entirely when no roots are given.
 */
#include "tool/builtin/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "fileutil/beneath.h"
#include "fileutil/path.h"

namespace tarnwick::tool::builtin {
namespace {

// Bound on links followed by hand when the kernel cannot resolve a path (the kernel's own
// limit).
constexpr int kMaxLinks = 40;

// Returns nothing when any component is missing or realpath fails for another reason.
std::optional<std::string> kernelRealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The target of the link at p as an absolute clean path, or nothing when p is no link.
std::optional<std::string> linkTarget(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  // A relative target is taken against the link's own directory, which the kernel resolves where
  // it can, because the link's text is relative to where the link lives.
  if (fileutil::IsAbsPath(target)) return fileutil::CleanPath(target);
  std::string dir = fileutil::DirName(p);
  return fileutil::JoinPath(kernelRealPath(dir).value_or(dir), target);
}

}  // namespace

std::string resolveIn(std::string_view workDir, std::string_view path) {
  // The order of these tests matters: an empty workDir returns path as given, even an empty one.
  if (workDir.empty()) return std::string(path);
  if (path.empty() || path == ".") return std::string(workDir);
  if (fileutil::IsAbsPath(path)) return std::string(path);
  return fileutil::JoinPath(workDir, path);
}

std::expected<std::string, base::Error> realPath(std::string_view path) {
  auto abs = fileutil::AbsPath(path);
  if (!abs) return base::Fail(abs.error());
  std::string current = *abs;
  std::string tail;
  int links = 0;
  // Each pass resolves current, follows it as a link, or moves its last component to the front of
  // tail. For example, /w/new/f.txt with only /w existing strips f.txt, then new, then resolves /w
  // and returns /w/new/f.txt.
  for (;;) {
    if (auto resolved = kernelRealPath(current)) {
      return tail.empty() ? *resolved : fileutil::JoinPath(*resolved, tail);
    }
    // A dangling link: continue from where it points, not from its own name.
    if (links < kMaxLinks) {
      if (auto target = linkTarget(current)) {
        ++links;
        // tail is kept when a link is followed, so the missing components end up below wherever
        // the link points.
        current = *target;
        continue;
      }
    }
    std::string parent = fileutil::DirName(current);
    // If no prefix resolves before the top is reached, the plain absolute path is returned.
    if (parent == current) return *abs;
    size_t slash = current.rfind('/');
    std::string last = current.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    current = parent;
  }
}

std::vector<std::string> realRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    if (auto p = realPath(r)) out.push_back(std::move(*p));
  }
  return out;
}

bool within(std::string_view root, std::string_view target) {
  std::string r = fileutil::CleanPath(root), t = fileutil::CleanPath(target);
  if (fileutil::IsAbsPath(r) != fileutil::IsAbsPath(t)) return false;  // no relative path
  if (r == t || r == "/") return true;
  // A root of "." holds every relative path that does not climb out through "..".
  if (r == ".") return t != ".." && !t.starts_with("../");
  // The added slash keeps /w from holding /wx.
  return t.starts_with(r + "/");
}

base::Error outsideError(const std::vector<std::string>& roots, std::string_view target) {
  std::string joined;
  for (size_t i = 0; i < roots.size(); ++i) joined += (i ? ", " : "") + roots[i];
  return base::NewError("path " + base::GoQuote(target) +
                        " is outside the workspace (writes are confined to " + joined +
                        "); write inside it, or widen [sandbox] workspace_root / allow_write in "
                        "tarnwick.toml");
}

std::expected<Confined, base::Error> confineTo(const std::vector<std::string>& roots,
                                               std::string_view target) {
  auto real = realPath(target);
  if (!real) return base::Fail(base::Wrap("resolve " + std::string(target), real.error()));
  for (const auto& root : roots) {
    // Roots are tried in order, and the first that holds the real path wins.
    if (auto rel = fileutil::RelativeBelow(root, *real)) return Confined{root, std::move(*rel)};
  }
  return base::Fail(outsideError(roots, target));
}

base::Status confine(const std::vector<std::string>& roots, std::string_view target) {
  // With no roots there is no confinement, and target is never resolved.
  if (roots.empty()) return {};
  if (auto c = confineTo(roots, target); !c) return base::Fail(c.error());
  return {};
}

}  // namespace tarnwick::tool::builtin
