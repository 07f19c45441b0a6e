#include "config/file_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "config/decode.h"
#include "config/load.h"
#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

/// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

int64_t nanos(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The clock the kernel stamps file times with.
int64_t fileClockNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return nanos(ts);
}

struct CachedFile {
  FileIdentity identity;
  // Modified before the reading began: any later write gets a later time, so an equal
  // identity means the same text. Otherwise the file is read again and its text compared.
  bool settled = false;
  std::shared_ptr<const TOMLFile> file;
};

struct FileCache {
  std::mutex mu;
  std::unordered_map<std::string, CachedFile> files;  // guarded by mu
};

FileCache& fileCache() {
  static FileCache* cache = new FileCache;  // never destroyed: readers may run at exit
  return *cache;
}

bool unchanged(const CachedFile& cached, const std::string& path) {
  struct stat st {};
  return cached.settled && ::stat(path.c_str(), &st) == 0 && identityOf(st) == cached.identity;
}

}  // namespace

std::expected<std::shared_ptr<const TOMLFile>, base::Error> ReadTOMLFileShared(
    const std::string& path) {
  FileCache& cache = fileCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.files.find(path);
  if (it != cache.files.end() && unchanged(it->second, path)) return it->second.file;

  const int64_t began = fileClockNowNs();
  auto opened = fileutil::OpenRegularFile(path);
  if (!opened) return base::Fail(opened.error());
  auto text = ReadConfigText(*opened, path);
  if (!text) return base::Fail(text.error());
  const FileIdentity identity = identityOf(opened->info());
  std::shared_ptr<const TOMLFile> file;
  if (it != cache.files.end() && it->second.file->Text == *text) {
    file = it->second.file;
  } else {
    const bool tiers = stripLegacyMCPTierLines(*text).second;
    auto parsed = ParseTOML(*text, path);
    file = std::make_shared<const TOMLFile>(
        TOMLFile{std::move(*text), std::move(parsed), tiers});
  }
  const bool settled = identity.mtimeNs < began && identity.ctimeNs < began;
  cache.files.insert_or_assign(path, CachedFile{identity, settled, file});
  return file;
}

}  // namespace tarnwick::config
