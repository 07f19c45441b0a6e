// Checks of the files a save or a migration leaves behind: their mode, a folder's
// entries, and the golden files they are compared with.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_tree.h"

namespace tarnwick::config::testing {

// The permission bits of path; -1 if it cannot be examined.
inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The names in dir, sorted, without "." and "..".
inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The text of a file under testdata/.
inline std::string golden(const std::string& name) {
  return tarnwick::testing::TempTree::read(std::string(TW_CONFIG_TESTDATA) + "/" + name);
}

}  // namespace tarnwick::config::testing
