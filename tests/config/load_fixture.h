// A configuration world for one test: a temporary tree with HOME and XDG_CONFIG_HOME
// pointed into it, a project directory (trusted unless the test says otherwise), and
// helpers that write the user's and the project's files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fileutil/path.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::config::testing {

// Changes the working directory for one scope.
class ChdirScope {
 public:
  explicit ChdirScope(const std::string& dir) : previous_(*fileutil::AbsPath(".")) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ChdirScope() { EXPECT_EQ(::chdir(previous_.c_str()), 0); }

 private:
  std::string previous_;
};

class LoadFixture : public ::testing::Test {
 protected:
  LoadFixture()
      : env_({{"HOME", tree_.path("home")},
              {"XDG_CONFIG_HOME", tree_.path("xdg")},
              {"KORVATH_API_KEY", std::nullopt}}) {
    tree_.mkdir("home");
    tree_.mkdir("xdg");
    tree_.mkdir("proj");
    trust(project());
  }

  std::string project() const { return tree_.path("proj"); }
  std::string userDir() const { return tree_.path("xdg/tarnwick"); }

  std::string writeUser(std::string_view toml) const {
    return tree_.write("xdg/tarnwick/config.toml", toml);
  }
  std::string writeProject(std::string_view toml) const {
    return tree_.write("proj/tarnwick.toml", toml);
  }
  std::string writeProjectFile(std::string_view rel, std::string_view content) const {
    return tree_.write("proj/" + std::string(rel), content);
  }

  /// Writes the trust store naming exactly root (none when root is empty).
  void trust(std::string_view root) const {
    std::string body = root.empty() ? "{\"projects\": {}}"
                                    : "{\"projects\": {\"" + std::string(root) + "\": true}}";
    tree_.write("home/.tarnwick/trust.json", body);
  }
  void distrust() const { trust(""); }

  /// Makes a variable the test's loads may set absent now and again after the test.
  void forget(std::string_view key) { env_.Unset(key); }

  tarnwick::testing::TempTree tree_;
  testsupport::EnvOverride env_;
};

}  // namespace tarnwick::config::testing
