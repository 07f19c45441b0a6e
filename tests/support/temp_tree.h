// A temporary directory tree for tests: made under $TMPDIR (or /tmp), removed with its
// content when the object goes; helpers write files and make directories inside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.h"

namespace tarnwick::testing {

class TempTree {
 public:
  TempTree() {
    std::string base = base::env::Get("TMPDIR");
    std::string tmpl = (base.empty() ? std::string("/tmp") : base) + "/tw-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    // Resolve links (such as /tmp itself) so paths compare equal to what the code sees.
    root_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    if (root_.empty()) return;
    // An entry that another thread or process removes meanwhile (a lock file released as
    // its holder ends) stops a removal halfway; it is tried again until the tree is gone.
    std::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      makeWritable();
      ec.clear();
      std::filesystem::remove_all(root_, ec);
      if (!exists(root_)) return;
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the temporary folder " << root_ << " is left behind: "
                  << (ec ? ec.message() : std::string("something kept writing into it"));
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const {
    return rel.empty() ? root_ : root_ + "/" + std::string(rel);
  }

  /// Writes content to rel, making its directories.
  std::string write(std::string_view rel, std::string_view content) const {
    std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string mkdir(std::string_view rel) const {
    std::string p = path(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  /// The content of a file, or "<missing>".
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

 private:
  // Read-only directories left by a test would stop the removal.
  void makeWritable() const {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
  }

  std::string root_;
};

}  // namespace tarnwick::testing
