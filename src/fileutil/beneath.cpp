#include "fileutil/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "base/text.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "fileutil/safe_write.h"

namespace tarnwick::fileutil {
namespace {

// The kernel's own bound on links followed in one resolution.
constexpr int kMaxLinkHops = 40;
// Bound on folders one resolution creates (each also counts against a retry).
constexpr int kMaxCreates = 4096;

std::atomic<bool> gKernelBeneath{true};

class EscapeError : public base::ErrorData {
 public:
  explicit EscapeError(std::string msg) : msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

// The directory at path beneath dir by the kernel's resolution, or -1 with errno (ENOSYS
// where the kernel lacks the call).
int openBeneath(int dir, const std::string& path) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
#else
  (void)dir;
  (void)path;
  errno = ENOSYS;
  return -1;
#endif
}

// The elements of p, without empty ones and ".", keeping "..".
std::deque<std::string> elements(std::string_view p) {
  std::deque<std::string> out;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view e = p.substr(0, slash);
    if (!e.empty() && e != ".") out.emplace_back(e);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

OwnedFd dupDir(int fd) { return OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The element-by-element resolution: each folder is opened relative to the one before
// with O_NOFOLLOW, and a link met is read and its target put in front of what is left,
// so no name is ever looked up from the top again. ".." returns to the folder opened
// before; an absolute target must name the root by its real path. Failures are errno
// values, EXDEV for a way out.
class Walk {
 public:
  Walk(int root, const std::string& rootPath) : root_(root), rootPath_(rootPath) {}

  std::expected<Place, int> run(std::string_view rel, bool followLast, bool makeDirs) {
    std::deque<std::string> todo = elements(rel);
    int creates = 0;
    while (!todo.empty()) {
      std::string name = std::move(todo.front());
      todo.pop_front();
      if (name == "..") {
        if (stack_.empty()) return std::unexpected(EXDEV);
        stack_.pop_back();
        continue;
      }
      if (todo.empty()) {
        if (followLast && isLinkAt(cur(), name)) {
          if (int err = splice(name, todo)) return std::unexpected(err);
          continue;
        }
        OwnedFd dir = dupDir(cur());
        if (!dir) return std::unexpected(errno);
        return Place{std::move(dir), std::move(name)};
      }
      int fd = ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        stack_.emplace_back(fd);
        continue;
      }
      int err = errno;
      if ((err == ENOTDIR || err == ELOOP) && isLinkAt(cur(), name)) {
        if (int e = splice(name, todo)) return std::unexpected(e);
        continue;
      }
      if (err == ENOENT && makeDirs && ++creates <= kMaxCreates) {
        if (::mkdirat(cur(), name.c_str(), 0755) != 0 && errno != EEXIST)
          return std::unexpected(errno);
        todo.push_front(std::move(name));  // open it now, whoever made it
        continue;
      }
      return std::unexpected(err);
    }
    OwnedFd dir = dupDir(cur());
    if (!dir) return std::unexpected(errno);
    return Place{std::move(dir), "."};
  }

 private:
  int cur() const { return stack_.empty() ? root_ : stack_.back().get(); }

  // Puts the target of the link name (in the current folder) in front of todo; 0 or errno.
  int splice(const std::string& name, std::deque<std::string>& todo) {
    if (++links_ > kMaxLinkHops) return ELOOP;
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(cur(), name.c_str(), buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return ENOENT;
    std::string_view target(buf, static_cast<size_t>(n));
    std::deque<std::string> parts = elements(target);
    if (IsAbsPath(target)) {
      std::deque<std::string> root = elements(rootPath_);
      if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin()))
        return EXDEV;
      parts.erase(parts.begin(), parts.begin() + static_cast<long>(root.size()));
      stack_.clear();
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
    return 0;
  }

  int root_;
  const std::string& rootPath_;
  std::vector<OwnedFd> stack_;  // the folders opened below the root, innermost last
  int links_ = 0;
};

// The kernel's resolution of the folder of rel, when it can give the whole answer: no
// "..", and a last element that needs no following. Nothing sends the caller to the walk.
std::optional<Place> kernelResolve(int root, std::string_view rel, bool followLast) {
  if (!gKernelBeneath.load(std::memory_order_relaxed) || rel.empty()) return std::nullopt;
  for (const std::string& e : elements(rel)) {
    if (e == "..") return std::nullopt;
  }
  std::string path(rel);
  std::string dir = DirName(path);
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == ".") return std::nullopt;
  OwnedFd fd(openBeneath(root, dir));
  if (!fd) {
    // A kernel without the call, or a filter refusing it: the walk serves from now on.
    if (errno == ENOSYS || errno == EPERM) gKernelBeneath.store(false);
    return std::nullopt;
  }
  if (followLast && isLinkAt(fd.get(), name)) return std::nullopt;
  return Place{std::move(fd), std::move(name)};
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error NulInPathError(std::string_view op, std::string_view path) {
  return base::NewError(std::string(op) + " " + base::GoQuote(path) +
                        ": a file name cannot hold a NUL byte");
}

bool IsEscape(const base::Error& err) { return base::As<EscapeError>(err) != nullptr; }

void SetKernelBeneath(bool on) { gKernelBeneath.store(on); }

std::optional<std::string> RelativeBelow(std::string_view root, std::string_view target) {
  std::string r = CleanPath(root), t = CleanPath(target);
  if (!IsAbsPath(r) || !IsAbsPath(t)) return std::nullopt;
  if (r == t) return "";
  if (r == "/") return t.substr(1);
  if (t.starts_with(r + "/")) return t.substr(r.size() + 1);
  return std::nullopt;
}

std::expected<Beneath, base::Error> Beneath::Open(const std::string& root) {
  if (root.find('\0') != std::string::npos) return base::Fail(NulInPathError("open", root));
  char buf[PATH_MAX];
  if (!::realpath(root.c_str(), buf)) return base::Fail(PathError("open", root, errno));
  OwnedFd fd(::open(buf, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(PathError("open", root, errno));
  return Beneath(std::move(fd), buf);
}

std::expected<Place, base::Error> Beneath::Resolve(std::string_view rel, bool followLast,
                                                   bool makeDirs, std::string_view op,
                                                   const std::string& shown) const {
  if (rel.find('\0') != std::string_view::npos) return base::Fail(NulInPathError(op, shown));
  auto failed = [&](int err) {
    if (err != EXDEV) return base::Fail(PathError(op, shown, err));
    return base::Fail(
        base::MakeError<EscapeError>(std::string(op) + " " + shown + ": leads out of " + root_));
  };
  if (IsAbsPath(rel)) return failed(EXDEV);
  if (auto place = kernelResolve(fd_.get(), rel, followLast)) return std::move(*place);
  auto place = Walk(fd_.get(), root_).run(rel, followLast, makeDirs);
  if (place) return std::move(*place);
  return failed(place.error());
}

base::Status Beneath::MkdirAll(std::string_view rel, const std::string& shown) const {
  auto place = Resolve(rel, true, true, "mkdir", shown);
  if (!place) return base::Fail(place.error());
  int dir = place->Dir.get();
  const char* name = place->Name.c_str();
  if (::mkdirat(dir, name, 0755) == 0) return {};
  if (errno != EEXIST) return base::Fail(PathError("mkdir", shown, errno));
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(PathError("mkdir", shown, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(PathError("mkdir", shown, ENOTDIR));
  return {};
}

base::Status Beneath::WriteFile(std::string_view rel, std::string_view data,
                                const std::string& shown) const {
  auto place = Resolve(rel, true, false, "open", shown);
  if (!place) return base::Fail(place.error());
  return SafeWriteFileAt(place->Dir.get(), place->Name, data, shown);
}

std::expected<bool, base::Error> Beneath::Remove(std::string_view rel,
                                                 const std::string& shown) const {
  auto place = Resolve(rel, false, false, "remove", shown);
  if (!place) {
    if (base::Is(place.error(), base::ErrorKind::kNotExist)) return false;
    return base::Fail(place.error());
  }
  if (::unlinkat(place->Dir.get(), place->Name.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(PathError("remove", shown, errno));
}

}  // namespace tarnwick::fileutil
