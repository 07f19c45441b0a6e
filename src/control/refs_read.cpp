// Reading what a file or folder reference names: a file's text (bounded), a note for
// images and binary files, a folder's listing, or a PDF's extracted text.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "control/confined_root.h"
#include "control/image.h"
#include "control/pdf.h"
#include "control/refs.h"
#include "fileutil/credentials.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"

namespace tarnwick::control {

namespace {

// One byte more than is ever shown, so filling the whole buffer proves the file is longer than
// kShownBytes without trusting the stat size.
constexpr size_t kReadBytes = 65537;
constexpr size_t kShownBytes = 65536;
// A NUL byte anywhere in the first 8192 bytes marks a file as binary.
constexpr size_t kBinaryWindow = 8192;
// Caps the number of listing lines, with kMaxDepth capping folder nesting; entries beyond either
// limit are left out silently, apart from the truncation mark.
constexpr size_t kMaxEntries = 100;
constexpr int kMaxDepth = 16;
constexpr std::string_view kListingMark = "\n…[truncated; directory has more entries]…";

bool skippedDir(std::string_view name) {
  for (std::string_view s :
       {".git", ".idea", ".vscode", ".DS_Store", "__pycache__", "node_modules"}) {
    if (name == s) return true;
  }
  return false;
}

bool isPDF(std::string_view path) {
  // The dot must be in the last path component, so "a.pdf/notes" is not a PDF.
  size_t dot = path.rfind('.');
  return dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos &&
         base::ToLower(path.substr(dot)) == ".pdf";
}

// Reads up to kReadBytes from fd and applies the content rules; name appears in notes.
std::expected<std::string, base::Error> readContent(int fd, std::string_view name, int64_t size) {
  // The read loop retries on EINTR and stops at end of file or when the buffer is full. The image
  // test comes first (content sniffing or extension), then the NUL test, then truncation. size is
  // the stat size shown in notes. Example: a 70000-byte text file reads 65537 bytes, keeps 65536
  // and adds "file is 70000 bytes", while a file of exactly 65536 bytes is returned whole.
  std::string data(kReadBytes, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fileutil::PathError("read", name, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string mime = imageMime(data, name);
  if (!mime.empty()) {
    return fmt::format(
        "[image file {}, mime={}, {} bytes — image bytes are not inlined. Use an available MCP "
        "image/OCR/vision tool with this path when visual understanding is needed.]",
        name, mime, size);
  }
  if (std::string_view(data).substr(0, kBinaryWindow).find('\0') != std::string_view::npos) {
    return fmt::format("[binary file {}, {} bytes — not shown]", name, size);
  }
  if (got < kReadBytes) return data;
  data.resize(kShownBytes);
  return data + fmt::format("\n…[truncated; file is {} bytes]…", size);
}

// Opens a regular file for reading without blocking on special files.
std::expected<int, base::Error> checkRegular(int fd, std::string_view name) {
  // Takes ownership of fd: it is closed on every refusal and returned on success, so the caller
  // closes it only after a success.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::NewError("read " + std::string(name) + ": not a regular file"));
  }
  // Judged on the opened file: no spelling of a reference reaches the program's keys.
  if (fileutil::CredentialFiles::Now().Holds(st)) {
    ::close(fd);
    return base::Fail(fileutil::CredentialsRefusal());
  }
  return fd;
}

// count is the number of lines added. done() drops the final newline and appends the truncation
// mark once count has reached kMaxEntries.
struct Listing {
  std::string text;
  size_t count = 0;
  void add(std::string_view line) {
    text += line;
    text += '\n';
    count++;
  }
  std::string done() {
    if (!text.empty()) text.pop_back();
    if (count >= kMaxEntries) text += kListingMark;
    return std::move(text);
  }
};

// Listing walk through the ConfinedRoot, taking entries in readdir order without sorting. Lines
// hold bare names with a trailing "/" for folders. An error in any subfolder fails the whole
// listing.
base::Status walkRootDir(const ConfinedRoot& root, const std::string& rel, int depth,
                         Listing& out) {
  if (depth > kMaxDepth || out.count >= kMaxEntries) return {};
  auto fd = root.OpenAt(rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  // On success fdopendir owns the descriptor and closedir releases it; only on failure is fd
  // closed by hand.
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    int err = errno;
    ::close(*fd);
    return base::Fail(fileutil::PathError("readdir", rel, err));
  }
  std::vector<std::pair<std::string, bool>> entries;
  // errno is cleared before each readdir so that a null return can tell end of directory (errno 0)
  // from a read error.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool dir =
        ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::move(name), dir);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(fileutil::PathError("readdir", rel, err));
  for (const auto& [name, dir] : entries) {
    if (out.count >= kMaxEntries) break;
    if (dir && skippedDir(name)) continue;
    out.add(dir ? name + "/" : name);
    if (dir) {
      // The root folder itself is ".", so its children are opened by bare name.
      std::string sub = rel == "." ? name : rel + "/" + name;
      if (auto st = walkRootDir(root, sub, depth + 1, out); !st) return st;
    }
  }
  return {};
}

// Depth first in lexical order, paths relative to the referenced folder. False once the
// listing is full.
base::Status walkUnscoped(const std::string& dir, const std::string& rel, Listing& out,
                          bool& full) {
  // Unlike walkRootDir, names are sorted and paths are written relative to the referenced folder.
  // The cap is checked before each add, and full is set so that every level of the recursion
  // stops.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(fileutil::PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(fileutil::PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat means symlinks are listed, not followed. An entry that vanishes between readdir and
    // lstat fails the listing.
    if (::lstat(path.c_str(), &st) != 0)
      return base::Fail(fileutil::PathError("lstat", path, errno));
    bool isDir = S_ISDIR(st.st_mode);
    // Skipped folders are left out before the cap check, so they never use up an entry.
    if (isDir && skippedDir(name)) continue;
    if (out.count >= kMaxEntries) {
      full = true;
      return {};
    }
    std::string r = rel.empty() ? name : rel + "/" + name;
    out.add(isDir ? r + "/" : r);
    if (isDir) {
      if (auto s = walkUnscoped(path, r, out, full); !s || full) return s;
    }
  }
  return {};
}

std::expected<std::pair<std::string, bool>, base::Error> readFileRefUnscoped(
    const std::string& path) {
  struct stat st {};
  // stat follows a symlink given as the referenced path itself, unlike the entries inside a listed
  // folder.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(fileutil::PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    Listing l;
    bool full = false;
    if (auto s = walkUnscoped(path, "", l, full); !s) return base::Fail(s.error());
    return std::pair{l.done(), true};
  }
  if (fileutil::CredentialFiles::Now().Holds(st)) return base::Fail(fileutil::CredentialsRefusal());
  // A PDF is handed to readPDFRef by path and never opened here.
  if (isPDF(path)) return std::pair{readPDFRef(path, st.st_size), false};
  // O_NONBLOCK keeps open from hanging on a FIFO before checkRegular rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(fileutil::PathError("open", path, errno));
  auto checked = checkRegular(fd, path);
  // checkRegular has already closed fd on failure, so returning here leaks nothing.
  if (!checked) return base::Fail(checked.error());
  auto content = readContent(fd, path, st.st_size);
  ::close(fd);
  if (!content) return base::Fail(content.error());
  return std::pair{std::move(*content), false};
}

}  // namespace

std::string imageMime(std::string_view data, std::string_view name) {
  // Sniffed content wins over the name. The extension is consulted only for the last path
  // component and in lower case, so non-image bytes named "photo.JPG" still give image/jpeg.
  std::string sniffed = SniffImageMime(data);
  if (!sniffed.empty()) return sniffed;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  std::string ext = base::ToLower(name.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".webp") return "image/webp";
  return "";
}

std::expected<std::pair<std::string, bool>, base::Error> readFileRef(std::string_view path,
                                                                     std::string_view root) {
  AbsRef abs = resolveAbsRef(path, root);
  // A path that resolves outside the root is reported as not existing, whether or not it exists
  // there.
  if (!abs.ok) return base::Fail(base::NewError("file does not exist", base::ErrorKind::kNotExist));
  // With no root, the path as given is read directly with no confinement.
  if (root.empty()) return readFileRefUnscoped(std::string(path));
  auto r = ConfinedRoot::Open(abs.root);
  if (!r) return base::Fail(r.error());
  std::string rel =
      abs.path == abs.root ? "." : abs.path.substr(abs.root == "/" ? 1 : abs.root.size() + 1);
  auto st = r->Stat(rel);
  if (!st) return base::Fail(st.error());
  if (S_ISDIR(st->st_mode)) {
    Listing l;
    if (auto s = walkRootDir(*r, rel, 0, l); !s) return base::Fail(s.error());
    return std::pair{l.done(), true};
  }
  if (fileutil::CredentialFiles::Now().Holds(*st)) {
    return base::Fail(fileutil::CredentialsRefusal());
  }
  // The PDF test uses the relative name, but the PDF is read by its absolute path.
  if (isPDF(rel)) return std::pair{readPDFRef(abs.path, st->st_size), false};
  auto fd = r->OpenAt(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  auto checked = checkRegular(*fd, rel);
  if (!checked) return base::Fail(checked.error());
  auto content = readContent(*fd, rel, st->st_size);
  ::close(*fd);
  if (!content) return base::Fail(content.error());
  return std::pair{std::move(*content), false};
}

}  // namespace tarnwick::control
