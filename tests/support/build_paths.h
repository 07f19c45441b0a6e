#pragma once
// The paths a test needs from the build (the programs it starts, files of the source tree)
// reach it relative to the folder its own binary lies in (tw_test_paths in the top-level
// CMakeLists.txt). So the compile lines and the objects are the same in every clone, and a
// compiler cache shares them between clones. This turns such a path into an absolute one.

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace tarnwick::testsupport {

// The absolute path of `relative`, taken from the folder of the running test binary. The
// text stays valid until the process ends. Not for a forked child: resolve it before fork.
inline const char* besideTestBinary(const char* relative) {
  static std::mutex mu;
  static std::map<std::string, std::string> resolved;  // nodes never move
  std::lock_guard lock(mu);
  auto it = resolved.find(relative);
  if (it != resolved.end()) return it->second.c_str();
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "cannot find the test binary's folder: readlink /proc/self/exe failed\n");
    std::abort();
  }
  self[n] = '\0';
  std::filesystem::path dir = std::filesystem::path(self).parent_path();
  std::string path = (dir / relative).lexically_normal().string();
  return resolved.emplace(relative, std::move(path)).first->second.c_str();
}

}  // namespace tarnwick::testsupport
