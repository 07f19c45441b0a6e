/*
 * Saves pasted images as fresh files under the attachments folder and reads them back as data
 * URLs. The byte, data URL, file and clipboard routes all end in SaveImageBytes, which sniffs the
 * content, makes sure the folder exists and is no symlink, and creates a new file exclusively.
 * Reading back goes through cleanAttachmentPath and readChecked, which refuse paths outside the
 * folder, symlinked components, sizes outside 1 byte to 10 MB, credential files, and files that
 * change while open. A process-wide atomic counter keeps generated names distinct.
 */
#include "control/image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/base64.h"
#include "base/env.h"
#include "base/text.h"
#include "control/control_internal.h"
#include "fileutil/credentials.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "proc/bounded_run.h"

namespace tarnwick::control {

namespace {

base::Error fail(std::string text) { return base::NewError(std::move(text)); }

}  // namespace

std::string SniffImageMime(std::string_view data) {
  // Only the first 512 bytes are examined; every signature below is shorter, so longer data
  // matches the same way.
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  using namespace std::string_view_literals;
  if (startsWith(data, "\x00\x00\x01\x00"sv) || startsWith(data, "\x00\x00\x02\x00"sv)) {
    return "image/x-icon";
  }
  if (startsWith(data, "BM")) return "image/bmp";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  // WebP needs at least 14 bytes so the tag at offset 8 can be compared. BMP and ICO are
  // recognised here but imageExt has no extension for them, so they are never saved.
  if (data.size() >= 14 && startsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (startsWith(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(data, "\xff\xd8\xff")) return "image/jpeg";
  return "";
}

std::string imageExt(std::string_view mime) {
  // Declared types are compared trimmed and lower-cased, so " IMAGE/PNG" counts as PNG.
  std::string m = base::ToLower(base::TrimSpace(mime));
  if (m == "image/png") return ".png";
  if (m == "image/gif") return ".gif";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  return "";
}

namespace {

std::atomic<uint64_t> attachmentSeq{0};

std::string attachmentPath(std::string_view ext) {
  // The counter separates names made in the same microsecond; counter 7 in microsecond 42 gives a
  // name ending ".000042-000007" plus the extension.
  uint64_t n = ++attachmentSeq;
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  struct tm local {};
  ::localtime_r(&tv.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fmt::format("{}/clipboard-{}.{:06d}-{:06d}{}", kAttachmentDir, stamp,
                     static_cast<long>(tv.tv_usec), n, ext);
}

// A new file under a fresh name; the path and its descriptor.
std::expected<std::pair<std::string, int>, base::Error> createAttachmentFile(std::string_view ext) {
  // O_EXCL makes an existing name fail instead of being reused and O_NOFOLLOW refuses a symlink
  // there; only EEXIST retries with a new name, up to 1000 tries.
  for (int i = 0; i < 1000; i++) {
    std::string path = attachmentPath(ext);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);
      return std::pair{path, fd};
    }
    if (errno != EEXIST) return base::Fail(fileutil::PathError("open", path, errno));
  }
  return base::Fail(fail("create unique attachment path"));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a regular file of 1 to 10 MB whose identity and size hold from the first look to
// the end of the read. The texts name the caller ("pasted image" or "attachment").
struct CheckedReadTexts {
  std::string_view symlink, size, opening, reading;
};

std::expected<std::string, base::Error> readChecked(const std::string& path,
                                                    const CheckedReadTexts& t) {
  // lstat comes first so a symlink is reported as such instead of followed, and a directory or a
  // size of 0 or over kMaxImageBytes is refused before opening.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0)
    return base::Fail(fileutil::PathError("lstat", path, errno));
  if (S_ISLNK(before.st_mode)) return base::Fail(fail(std::string(t.symlink)));
  if (S_ISDIR(before.st_mode) || before.st_size < 1 ||
      static_cast<size_t>(before.st_size) > kMaxImageBytes) {
    return base::Fail(fail(std::string(t.size)));
  }
  Fd f;
  // O_NONBLOCK keeps open from waiting on a FIFO put at the path after lstat; the fstat comparison
  // then refuses anything that is not the same regular file.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (f.fd < 0) return base::Fail(fileutil::PathError("open", path, errno));
  struct stat opened {};
  if (::fstat(f.fd, &opened) != 0) return base::Fail(fileutil::PathError("stat", path, errno));
  if (!sameFile(before, opened) || !S_ISREG(opened.st_mode))
    return base::Fail(fail(std::string(t.opening)));
  // Files the credentials list holds are refused whatever their size.
  if (fileutil::CredentialFiles::Now().Holds(opened)) {
    return base::Fail(fileutil::CredentialsRefusal());
  }
  // The buffer is one byte past the limit, so a file that grew beyond kMaxImageBytes reads more
  // than the limit and the size check below refuses it.
  std::string data(kMaxImageBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fileutil::PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0 || got > kMaxImageBytes) return base::Fail(fail(std::string(t.size)));
  data.resize(got);
  struct stat after {};
  if (::fstat(f.fd, &after) != 0) return base::Fail(fileutil::PathError("stat", path, errno));
  // The second fstat catches a file replaced or resized during the read.
  if (!sameFile(opened, after) || after.st_size != opened.st_size) {
    return base::Fail(fail(std::string(t.reading)));
  }
  return data;
}

}  // namespace

base::Status ensureAttachmentRoot() {
  std::string dir(kAttachmentDir);
  struct stat st {};
  // A missing folder is created with its parents and looked at again; an existing one must be a
  // real directory, not a symlink to one.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(fileutil::PathError("lstat", dir, errno));
    if (auto made = fileutil::MkdirAll(dir); !made) return made;
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(fileutil::PathError("lstat", dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(fail("attachment directory is invalid"));
    return {};
  }
  if (S_ISLNK(st.st_mode)) return base::Fail(fail("attachment directory must not be a symlink"));
  if (!S_ISDIR(st.st_mode))
    return base::Fail(fail("attachment path exists but is not a directory"));
  return {};
}

std::expected<std::string, base::Error> SaveImageBytes(std::string_view declared,
                                                       std::string_view data) {
  if (data.empty() || data.size() > kMaxImageBytes) {
    return base::Fail(fail("pasted image must be between 1 byte and 10 MB"));
  }
  std::string ext = imageExt(SniffImageMime(data));
  if (ext.empty()) return base::Fail(fail("pasted data is not a supported image"));
  // A declared type only has to be one of the four accepted; the extension still comes from the
  // sniffed bytes, so GIF bytes declared as image/png are saved as .gif.
  if (!declared.empty() && imageExt(declared).empty()) {
    return base::Fail(fail("unsupported image type: " + std::string(declared)));
  }
  if (auto st = ensureAttachmentRoot(); !st) return base::Fail(st.error());
  auto created = createAttachmentFile(ext);
  if (!created) return base::Fail(created.error());
  auto [path, fd] = *created;
  // errno is saved before close and unlink can change it, and the partial file is removed on a
  // failed write or close.
  if (!fileutil::WriteAll(fd, data)) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(fileutil::PathError("write", path, err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(fileutil::PathError("close", path, err));
  }
  return path;
}

std::expected<std::string, base::Error> SaveImageDataURL(std::string_view url) {
  size_t marker = url.find(";base64,");
  // marker < 6 refuses an empty type, as in "data:;base64,", where the marker sits at 5; the
  // declared type is the text between "data:" and ";base64,", lower-cased.
  if (!url.starts_with("data:") || marker == std::string_view::npos || marker < 6) {
    return base::Fail(fail("unsupported pasted image"));
  }
  std::string declared = base::ToLower(url.substr(5, marker - 5));
  auto data = base::Base64Decode(url.substr(marker + 8));
  if (!data) {
    return base::Fail(base::Wrap("decode pasted image", fail("illegal base64 data")));
  }
  return SaveImageBytes(declared, *data);
}

std::expected<std::string, base::Error> SaveImageFile(const std::string& path) {
  auto data = readChecked(
      path,
      {"pasted image path must not be a symlink", "pasted image must be between 1 byte and 10 MB",
       "pasted image changed while opening", "pasted image changed while reading"});
  if (!data) return base::Fail(data.error());
  return SaveImageBytes("", *data);
}

// Checks each component below dir with lstat, so a symlink at any level, not only the last, is
// refused; empty and "." parts are skipped, and a component that does not exist fails with the
// lstat error.
base::Status rejectSymlinkComponents(const std::string& path, const std::string& dir) {
  std::string_view rel = path;
  if (!rel.starts_with(dir + "/"))
    return base::Fail(fail("attachment path is outside .tarnwick/attachments"));
  rel.remove_prefix(dir.size() + 1);
  // Refuses the folder itself and a remainder that begins by climbing out of it.
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) {
    return base::Fail(fail("attachment path is outside .tarnwick/attachments"));
  }
  std::string sofar = dir;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    sofar += "/" + std::string(part);
    struct stat st {};
    if (::lstat(sofar.c_str(), &st) != 0)
      return base::Fail(fileutil::PathError("lstat", sofar, errno));
    if (S_ISLNK(st.st_mode)) return base::Fail(fail("attachment path must not contain symlinks"));
  }
  return {};
}

std::expected<std::string, base::Error> cleanAttachmentPath(std::string_view path) {
  if (fileutil::IsAbsPath(path)) return base::Fail(fail("attachment path must be relative"));
  // The prefix test is made on the cleaned form of the path, not on the text as given.
  std::string cleaned = fileutil::CleanPath(path);
  std::string dir(kAttachmentDir);
  if (!cleaned.starts_with(dir + "/")) {
    return base::Fail(fail("attachment path is outside .tarnwick/attachments"));
  }
  if (auto st = ensureAttachmentRoot(); !st) return base::Fail(st.error());
  if (auto st = rejectSymlinkComponents(cleaned, dir); !st) return base::Fail(st.error());
  return cleaned;
}

std::expected<std::string, base::Error> ImageDataURL(std::string_view path) {
  auto cleaned = cleanAttachmentPath(path);
  if (!cleaned) return base::Fail(cleaned.error());
  auto data = readChecked(
      *cleaned,
      {"attachment path must not be a symlink", "attachment image must be between 1 byte and 10 MB",
       "attachment changed while opening", "attachment changed while reading"});
  if (!data) return base::Fail(data.error());
  std::string mime = SniffImageMime(*data);
  if (imageExt(mime).empty()) return base::Fail(fail("attachment is not an image"));
  // The type in the URL comes from sniffing the bytes, not from the file name.
  return "data:" + mime + ";base64," + base::Base64Encode(*data);
}

namespace {

constexpr auto kClipboardLimit = std::chrono::seconds(10);

base::Error noImage() { return fail("read clipboard image: clipboard has no image"); }

// Runs one clipboard tool; its standard output, or the error in the clipboard's texts.
std::expected<std::string, base::Error> runClipboardTool(const std::string& tool,
                                                         std::vector<std::string> args) {
  proc::Cmd cmd;
  cmd.Path = tool;
  cmd.Args = std::move(args);
  proc::BoundedRun r =
      proc::RunBounded(base::Context::Background(), std::move(cmd), "", kMaxImageBytes + 1,
                       kClipboardLimit, std::chrono::milliseconds(500));
  // Start failure, timeout and failing exit each become a "read clipboard image" error; for a
  // failing exit the trimmed stderr text is preferred over the exit status.
  if (r.StartErr) return base::Fail(base::Wrap("read clipboard image", r.StartErr));
  if (r.LimitPassed) return base::Fail(base::Wrap("read clipboard image", fail("timed out")));
  if (!r.Status->Success()) {
    std::string errText(base::TrimSpace(r.Stderr.data));
    if (!errText.empty()) return base::Fail(fail("read clipboard image: " + errText));
    return base::Fail(base::Wrap("read clipboard image", fail(r.Status->String())));
  }
  return std::move(r.Stdout.data);
}

// Whether the clipboard offers image/png: the tool lists the offered types one a line. A
// clipboard that nobody owns (the listing fails) offers nothing. Asking first matters:
// some owners answer any type with whatever they hold.
bool offersPNG(const std::string& tool, std::vector<std::string> listArgs) {
  auto types = runClipboardTool(tool, std::move(listArgs));
  if (!types) return false;
  std::string_view rest = *types;
  // Each listed line is trimmed, so a line ending in "\r" or carrying blanks still matches.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (base::TrimSpace(rest.substr(0, nl)) == "image/png") return true;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return false;
}

}  // namespace

std::expected<std::string, base::Error> SaveClipboardImage() {
  std::string tool;
  std::vector<std::string> list, read;
  // Wayland is tried first, only when WAYLAND_DISPLAY is set and wl-paste is on the PATH; xclip
  // under DISPLAY comes second.
  if (!base::env::Get("WAYLAND_DISPLAY").empty() && proc::LookPath("wl-paste")) {
    tool = "wl-paste";
    list = {"--list-types"};
    read = {"--no-newline", "--type", "image/png"};
  } else if (!base::env::Get("DISPLAY").empty() && proc::LookPath("xclip")) {
    tool = "xclip";
    list = {"-selection", "clipboard", "-o", "-t", "TARGETS"};
    read = {"-selection", "clipboard", "-o", "-t", "image/png"};
  } else {
    return base::Fail(
        fail("read clipboard image: no clipboard tool found (install xclip or wl-clipboard)"));
  }
  if (!offersPNG(tool, std::move(list))) return base::Fail(noImage());
  auto data = runClipboardTool(tool, std::move(read));
  if (!data) return base::Fail(data.error());
  // An empty but successful read also counts as no image.
  if (data->empty()) return base::Fail(noImage());
  return SaveImageBytes("", *data);
}

}  // namespace tarnwick::control
