/*
 * Downloads this system's code-graph release archive, accepts it only when its SHA-256 digest
 * matches the one built into the program, unpacks it into a temporary folder beside the install
 * folder, and renames its one top-level folder into place. InstallWithClient drives the whole
 * path. cached() ends the call early when a launcher already exists. downloadAsset tries each base
 * from downloadBases in turn. extract passes every archive entry through resolveWithin and
 * symlinkWithin, so each written path lies under the real temporary root. promote then replaces
 * the install folder. cached() is checked again around promotion, so a launcher that another
 * install put in place is returned instead.
 */
#include "codegraph/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/sha256.h"
#include "base/text.h"
#include "codegraph/archive_lib.h"
#include "codegraph/launcher.h"
#include "fileutil/path.h"

namespace tarnwick::codegraph {

namespace {

// The largest archive held in memory for checking and unpacking.
constexpr size_t kMaxArchiveBytes = 512 << 20;

std::string errnoText(int err) { return std::strerror(err); }

// Calls log only when it holds a target, so callers may pass an empty LogFunc.
void logf(const LogFunc& log, const std::string& line) {
  if (log) log(line);
}

std::string sha256Hex(std::string_view data) {
  return base::Sha256Hex(data);
}

// Adds a reason phrase to the listed HTTP codes for error text; any other status, for example 418,
// comes back as just "418".
std::string statusText(int status) {
  static const std::map<int, const char*> reasons = {{301, "Moved Permanently"},
                                                     {302, "Found"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {403, "Forbidden"},
                                                     {404, "Not Found"},
                                                     {410, "Gone"},
                                                     {429, "Too Many Requests"},
                                                     {500, "Internal Server Error"},
                                                     {502, "Bad Gateway"},
                                                     {503, "Service Unavailable"},
                                                     {504, "Gateway Timeout"}};
  auto it = reasons.find(status);
  return it == reasons.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

// Strips every trailing slash so a later join with "/" gives exactly one separator: "a//" becomes
// "a", and "/" becomes empty.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Returns the whole body of a 200 response; transport errors, any other status and a body over
// kMaxArchiveBytes all fail, and the Closer guard closes the response on every return after Do
// succeeds.
std::expected<std::string, base::Error> httpGet(const base::Context& ctx,
                                                platform::HttpClient& client,
                                                const std::string& url) {
  platform::HttpRequest req;
  req.url = url;
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  struct Closer {
    platform::HttpResponse& r;
    ~Closer() { r.Close(); }
  } closer{**resp};
  if ((*resp)->Status() != 200) {
    return base::Fail(
        base::NewError(fmt::format("GET {}: {}", url, statusText((*resp)->Status()))));
  }
  // Reading one byte past the cap tells an oversized body apart from one exactly at the cap:
  // getting kMaxArchiveBytes + 1 bytes means too large.
  auto body = (*resp)->ReadAll(kMaxArchiveBytes + 1);
  if (!body) return base::Fail(body.error());
  if (body->size() > kMaxArchiveBytes) {
    return base::Fail(
        base::NewError(fmt::format("GET {}: archive larger than {} bytes", url, kMaxArchiveBytes)));
  }
  return body;
}

// Without a non-empty digest for the asset nothing is fetched. Otherwise each base is tried in
// order under its own perDownload timeout, and the first body whose SHA-256 hex text equals the
// stored digest is returned; a failed request or a mismatch moves on to the next base.
std::expected<std::string, base::Error> downloadAsset(const base::Context& ctx,
                                                      platform::HttpClient& client,
                                                      const LogFunc& log,
                                                      const InstallSource& source,
                                                      const std::string& asset) {
  auto digest = source.digests.find(asset);
  if (digest == source.digests.end() || digest->second.empty()) {
    return base::Fail(base::NewError(
        fmt::format("codegraph: no embedded checksum for {} ({})", asset, kVersion)));
  }
  std::vector<std::string> failures;
  for (const std::string& base : downloadBases(source.roots)) {
    auto [attempt, cancel] = base::WithTimeout(ctx, source.perDownload);
    auto body = httpGet(attempt, client, trimSlashes(base) + "/" + asset);
    // The per-attempt context is released right after the request, so each base starts with a
    // fresh timeout.
    cancel();
    if (!body) {
      failures.push_back(fmt::format("{}: {}", base, body.error().message()));
      continue;
    }
    // Plain text equality, so the stored digest must be written exactly as sha256Hex prints it,
    // including letter case.
    if (sha256Hex(*body) == digest->second) {
      logf(log, fmt::format("codegraph: downloaded from {}", base));
      return body;
    }
    failures.push_back(fmt::format("{}: checksum mismatch for {}", base, asset));
  }
  // Every base's reason is kept and joined with "; ", for example "m/v1.0.0: GET …: 404 Not Found;
  // r/v1.0.0: checksum mismatch for …".
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return base::Fail(
      base::NewError(fmt::format("codegraph: download {} failed ({})", asset, joined)));
}

// Containment is tested by prefix plus a slash, so root "/a/b" holds "/a/b/c" but not "/a/bc";
// both paths must already be cleaned or resolved for the answer to mean anything.
bool inside(const std::string& root, const std::string& p) {
  return p == root || p.starts_with(root + "/");
}

// Resolves all links and dot components; returns empty when the path cannot be resolved, for
// example when it does not exist, and leaves errno as realpath set it.
std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string out = r;
  ::free(r);
  return out;
}

// Writes a regular file from the archive's current entry; an existing link at the path is
// never followed.
base::Status writeFileFromReader(const ArchiveApi& lib, archive* a, const std::string& path,
                                 mode_t perm) {
  // O_NOFOLLOW makes open fail rather than write through a link at the final component, and the
  // mode keeps only the rwx bits, dropping setuid, setgid and sticky.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm & 0777);
  if (fd < 0) return base::Fail(base::NewError(fmt::format("open {}: {}", path, errnoText(errno))));
  char buf[64 << 10];
  base::Status result;
  while (true) {
    // read_data returns 0 at the end of the entry's data and a negative value on error.
    la_ssize_t n = lib.read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      result = base::Fail(base::NewError(lib.error_string(a) ? lib.error_string(a) : "read error"));
      break;
    }
    // write may accept fewer bytes than asked, so this loops until all n are written; EINTR
    // retries from the same offset.
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = base::Fail(base::NewError(fmt::format("write {}: {}", path, errnoText(errno))));
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  // A close failure is reported only when nothing failed before it, so the first error is the one
  // returned.
  if (::close(fd) != 0 && result) {
    result = base::Fail(base::NewError(fmt::format("close {}: {}", path, errnoText(errno))));
  }
  return result;
}

enum class Kind { kTarGz, kZip };

// Unpacks entries in archive order under the real path of dest; the first failing entry stops the
// run, and entries written before it stay on disk. Folders are created, tar links are checked and
// then created, zip links become plain files holding their target text, and regular files are
// streamed out; every other type and every tar hard-link entry is skipped.
base::Status extract(std::string_view data, const std::string& dest, Kind kind) {
  // resolveWithin and symlinkWithin compare resolved paths against this root; an empty result
  // means dest could not be resolved, and errno from realpath says why.
  std::string root = realPath(dest);
  if (root.empty())
    return base::Fail(base::NewError(fmt::format("{}: {}", dest, errnoText(errno))));
  auto loaded = Archive();
  if (!loaded) return base::Fail(loaded.error());
  const ArchiveApi& lib = **loaded;
  // The unique_ptr frees the reader on every return.
  std::unique_ptr<archive, int (*)(archive*)> a(lib.read_new(), lib.read_free);
  if (kind == Kind::kTarGz) {
    lib.read_support_filter_gzip(a.get());
    lib.read_support_format_tar(a.get());
  } else {
    lib.read_support_format_zip(a.get());
  }
  auto libError = [&](std::string_view what) {
    const char* text = lib.error_string(a.get());
    return base::Fail(base::NewError(fmt::format("{}: {}", what, text ? text : "unknown error")));
  };
  if (lib.read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return libError("open archive");
  }
  while (true) {
    archive_entry* e = nullptr;
    int r = lib.read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN and better are accepted; only worse codes, failed or fatal, stop the run.
    if (r < ARCHIVE_WARN) return libError("read archive");
    const char* name = lib.entry_pathname(e);
    if (!name) return base::Fail(base::NewError("archive entry without a name"));
    auto target = resolveWithin(root, name);
    if (!target) return base::Fail(target.error());
    mode_t type = lib.entry_filetype(e);
    bool hardlink = lib.entry_hardlink(e) != nullptr;
    if (type == AE_IFDIR) {
      if (auto s = fileutil::MkdirAll(*target); !s) return s;
      continue;
    }
    // A tar link's text, read from the link's own folder, must clean to a path inside root.
    // Anything already at the target is removed first, because symlink fails on an existing path.
    if (type == AE_IFLNK && kind == Kind::kTarGz) {
      const char* link = lib.entry_symlink(e);
      std::string text = link ? link : "";
      if (auto s = symlinkWithin(root, *target, text); !s) return s;
      std::error_code ec;
      std::filesystem::remove(*target, ec);
      if (::symlink(text.c_str(), target->c_str()) != 0) {
        return base::Fail(base::NewError(fmt::format("symlink {}: {}", *target, errnoText(errno))));
      }
      continue;
    }
    if (type == AE_IFLNK) {
      // A zip records a link as a file holding its target text.
      const char* link = lib.entry_symlink(e);
      std::string text = link ? link : "";
      // Opened with O_NOFOLLOW, like regular files, so a link already at this path is not written
      // through.
      int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      lib.entry_perm(e) & 0777);
      if (fd < 0)
        return base::Fail(base::NewError(fmt::format("open {}: {}", *target, errnoText(errno))));
      bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (::close(fd) != 0 || !ok) {
        return base::Fail(base::NewError(fmt::format("write {}: {}", *target, errnoText(errno))));
      }
      continue;
    }
    // Only regular files reach the writer; devices, fifos, other types and tar hard-link entries
    // leave nothing at their path.
    if (type != AE_IFREG || (hardlink && kind == Kind::kTarGz)) continue;
    if (auto s = writeFileFromReader(lib, a.get(), *target, lib.entry_perm(e)); !s) return s;
  }
  return {};
}

// The archive must unpack to exactly one real folder, not a link to one, and that folder's path is
// what gets renamed into place; zero entries or two or more fail with the count in the message.
std::expected<std::string, base::Error> singleChild(const std::string& dir) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return base::Fail(base::NewError(fmt::format("read {}: {}", dir, ec.message())));
  if (entries.size() != 1 || entries[0].is_symlink() || !entries[0].is_directory()) {
    return base::Fail(base::NewError(fmt::format(
        "codegraph: expected one top-level dir in archive, got {} entries", entries.size())));
  }
  return entries[0].path().string();
}

// Makes up to five attempts 200 ms apart, each removing whatever is at dst and then renaming src
// over it; at worst it waits 4 × 200 = 800 ms before reporting the last errno.
base::Status promote(const std::string& src, const std::string& dst) {
  int err = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code ec;
    std::filesystem::remove_all(dst, ec);
    // The rename stays on one filesystem because the temporary folder is created in dst's parent.
    if (::rename(src.c_str(), dst.c_str()) == 0) return {};
    err = errno;
  }
  return base::Fail(base::NewError(fmt::format("rename {} {}: {}", src, dst, errnoText(err))));
}

// Removes the temporary folder on every way out.
struct TempDir {
  // Stays empty until mkdtemp succeeds, so a failed creation removes nothing.
  std::string path;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

// Digests and roots come from build-time macros. The first root is the mirror joined with the
// release root, or empty when either macro is empty; downloadBases drops empty roots, so in that
// case only the release root is tried.
InstallSource DefaultSource() {
  InstallSource s;
  s.digests = {
      {"codegraph-darwin-arm64.tar.gz", TW_CODEGRAPH_SHA256_DARWIN_ARM64},
      {"codegraph-darwin-x64.tar.gz", TW_CODEGRAPH_SHA256_DARWIN_X64},
      {"codegraph-linux-arm64.tar.gz", TW_CODEGRAPH_SHA256_LINUX_ARM64},
      {"codegraph-linux-x64.tar.gz", TW_CODEGRAPH_SHA256_LINUX_X64},
      {"codegraph-win32-arm64.zip", TW_CODEGRAPH_SHA256_WIN32_ARM64},
      {"codegraph-win32-x64.zip", TW_CODEGRAPH_SHA256_WIN32_X64},
  };
  std::string release = TW_CODEGRAPH_RELEASE_ROOT;
  std::string mirror = TW_CODEGRAPH_MIRROR_ROOT;
  s.roots = {mirror.empty() || release.empty() ? "" : trimSlashes(mirror) + "/" + release, release};
  return s;
}

// The processor name is chosen at compile time, with uname's machine field and then "unknown" as
// fallbacks; the system part is always "linux" and the suffix always ".tar.gz".
std::string assetName() {
#if defined(__x86_64__)
  std::string arch = "x64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#else
  utsname u{};
  std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
#endif
  return "codegraph-linux-" + arch + ".tar.gz";
}

// Drops roots that are blank (only spaces, tabs, CR or LF), trims trailing slashes from the rest
// and appends kVersion, then drops repeats while keeping the first order; for example {" ", "r/",
// "r"} gives {"r/v1.0.0"}.
std::vector<std::string> downloadBases(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    if (root.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    std::string base = trimSlashes(root) + "/" + std::string(kVersion);
    if (std::find(out.begin(), out.end(), base) == out.end()) out.push_back(base);
  }
  return out;
}

// Returns where an entry named name may be written, after creating its parent folders. The cleaned
// join must lie inside root, and both the deepest existing ancestor and the created parent must
// resolve, links followed, inside root. The last component is appended unresolved and is left to
// the writers.
std::expected<std::string, base::Error> resolveWithin(const std::string& root,
                                                      std::string_view name) {
  std::string joined = fileutil::CleanPath(root + "/" + std::string(name));
  auto unsafe = [&](std::string_view why) {
    return base::Fail(
        base::NewError(fmt::format("unsafe path {} in archive{}", base::GoQuote(name), why)));
  };
  // Rejects names that climb out, such as "a/../../x"; an absolute name is joined after root, so
  // "/etc/x" lands at root/etc/x.
  if (!inside(root, joined)) return unsafe("");
  // A name such as "." or "a/.." cleans to root itself and is returned as is.
  if (joined == root) return joined;
  std::string parent = fileutil::DirName(joined);
  // The deepest folder that exists must already lie inside the root, so that creating the
  // missing ones never makes folders outside it.
  std::string existing = parent;
  // symlink_status does not follow links, so a dangling link counts as existing; realPath then
  // fails on it, returns empty, and the entry is rejected.
  while (!std::filesystem::exists(std::filesystem::symlink_status(existing)) && existing != root) {
    existing = fileutil::DirName(existing);
  }
  if (!inside(root, realPath(existing))) return unsafe(": escapes via symlink");
  if (auto s = fileutil::MkdirAll(parent); !s) return base::Fail(s.error());
  // Resolving again after MkdirAll catches a parent that reaches outside root through a link among
  // its components.
  std::string resolved = realPath(parent);
  if (!inside(root, resolved)) return unsafe(": escapes via symlink");
  // For example, root /t and name "pkg/bin/x" give /t/pkg/bin/x, with /t/pkg/bin as a resolved
  // path.
  return resolved + "/" + joined.substr(joined.rfind('/') + 1);
}

// A relative target is read from the link's own folder: place /t/a/l with target "../b" cleans to
// /t/b and passes, while "../../b" gives /b and fails.
base::Status symlinkWithin(const std::string& root, const std::string& place,
                           std::string_view target) {
  std::string t(target);
  if (!fileutil::IsAbsPath(t)) t = fileutil::DirName(place) + "/" + t;
  if (!inside(root, fileutil::CleanPath(t))) {
    return base::Fail(base::NewError(fmt::format("unsafe symlink {} -> {} in archive",
                                                 base::GoQuote(place), base::GoQuote(target))));
  }
  return {};
}

base::Status extractTarGz(std::string_view archive, const std::string& dest) {
  return extract(archive, dest, Kind::kTarGz);
}

base::Status extractZip(std::string_view archive, const std::string& dest) {
  return extract(archive, dest, Kind::kZip);
}

// Returns the launcher path. A launcher already in the install folder ends the call before any
// download. Otherwise the asset is fetched and checked, unpacked into a fresh ".dl-" folder in the
// install folder's parent, and its one top folder is renamed to the install folder; TempDir
// removes what is left on every return.
std::expected<std::string, base::Error> InstallWithClient(
    const base::Context& ctx, std::shared_ptr<platform::HttpClient> client, const LogFunc& log,
    const InstallSource& source) {
  if (!client) client = platform::NewHttpClient();
  if (std::string found = cached(); !found.empty()) return found;
  std::string dest = CacheDir();
  if (dest.empty()) return base::Fail(base::NewError("codegraph: no cache directory available"));
  std::string asset = source.asset.empty() ? assetName() : source.asset;
  logf(log, fmt::format("codegraph: downloading {} ({}, one-time)…", asset, kVersion));
  auto data = downloadAsset(ctx, *client, log, source, asset);
  if (!data) return base::Fail(data.error());

  std::string parent = fileutil::DirName(dest);
  if (auto s = fileutil::MkdirAll(parent); !s) return base::Fail(s.error());
  TempDir tmp;
  std::string pattern = parent + "/.dl-XXXXXX";
  // mkdtemp fills in the six X characters in place, so pattern then holds the created folder's
  // name.
  if (!::mkdtemp(pattern.data())) {
    return base::Fail(base::NewError(fmt::format("mkdtemp {}: {}", parent, errnoText(errno))));
  }
  tmp.path = pattern;
  base::Status unpacked =
      asset.ends_with(".zip") ? extractZip(*data, tmp.path) : extractTarGz(*data, tmp.path);
  if (!unpacked) return base::Fail(base::Wrap("codegraph: extract", unpacked.error()));
  auto top = singleChild(tmp.path);
  if (!top) return base::Fail(top.error());
  // A launcher that another install finished during the download is used instead, and this copy
  // goes away with the temporary folder.
  if (std::string found = cached(); !found.empty()) return found;
  if (auto s = promote(*top, dest); !s) {
    // A failed rename is still accepted when a launcher is present anyway, for example one placed
    // by a concurrent installer.
    if (std::string found = cached(); !found.empty()) return found;
    return base::Fail(base::WithCause(
        fmt::format("codegraph: install to {} failed: {} — the cache directory may be read-only "
                    "or locked by antivirus; set TARNWICK_CACHE_DIR to a writable location to "
                    "relocate it",
                    dest, s.error().message()),
        s.error()));
  }
  // A successful rename whose folder holds neither bin/codegraph nor codegraph ends in the layout
  // error below.
  if (std::string found = cached(); !found.empty()) {
    logf(log, fmt::format("codegraph: installed to {}", dest));
    return found;
  }
  return base::Fail(
      base::NewError("codegraph: launcher not found after install (unexpected bundle layout)"));
}

}  // namespace tarnwick::codegraph
