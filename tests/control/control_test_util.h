// Helpers of the controller tests: running inside a folder, reading files, and small
// images of each kind.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::control::testutil {

/// Makes dir the working directory for the object's lifetime.
class InDir {
 public:
  explicit InDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest of png";
inline const std::string kJPEG = "\xff\xd8\xff\xe0 jpeg body";
inline const std::string kBMP = "BM bitmap body";

}  // namespace tarnwick::control::testutil
