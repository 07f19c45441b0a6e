/*
 * Creates a temporary file by drawing random names until an exclusive create succeeds. The
 * generator is seeded once per thread, so each thread draws its own sequence.
 */
#include "fileutil/temp.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "fileutil/replace.h"

namespace tarnwick::fileutil {

std::expected<TempFile, base::Error> CreateTemp(const std::string& directory,
                                                std::string_view prefix, std::string_view suffix) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}{}{}", prefix, rng() % 10'000'000'000ULL, suffix);
    path = directory.empty()
               ? name
               : (std::filesystem::path(directory) / name).lexically_normal().string();
    // O_EXCL also refuses a dangling link under the chosen name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    // Any error other than a name collision ends the loop at once. After 100 collisions errno
    // still holds EEXIST, and the error names the last path tried.
    if (errno != EEXIST) break;
  }
  return std::unexpected(PathError("open", path, errno));
}

}  // namespace tarnwick::fileutil
