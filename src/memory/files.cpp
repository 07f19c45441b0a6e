/*
 * Forwards the memory package's path and directory helpers unchanged to fileutil. readFile keeps
 * only the Text of fileutil::ReadRegularFile and passes its error through as it is.
 */
#include "memory/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"

namespace tarnwick::memory {

bool isAbsPath(std::string_view p) { return fileutil::IsAbsPath(p); }
std::string cleanPath(std::string_view p) { return fileutil::CleanPath(p); }
std::string joinPath(std::string_view a, std::string_view b) { return fileutil::JoinPath(a, b); }
std::expected<std::string, base::Error> absPath(std::string_view p) {
  return fileutil::AbsPath(p);
}
std::string dirName(std::string_view p) { return fileutil::DirName(p); }

base::Status mkdirAll(const std::string& dir) { return fileutil::MkdirAll(dir); }

std::expected<std::string, base::Error> readFile(const std::string& path) {
  // Any other data the read result carries is dropped.
  auto f = fileutil::ReadRegularFile(path);
  if (!f) return base::Fail(f.error());
  return std::move(f->Text);
}

}  // namespace tarnwick::memory
