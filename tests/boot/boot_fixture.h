// Shared set-up of the composition-root tests: HOME and XDG_CONFIG_HOME in a temporary
// folder, no proxy variables, a project folder, and a way to run code in another working
// directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::boot::testutil {

class BootTest : public ::testing::Test {
 protected:
  BootTest() {
    env_.Set("HOME", tmp_.mkdir("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.mkdir("xdg"));
    for (std::string_view v : testsupport::kProxyVariables) env_.Unset(v);
    project_ = tmp_.mkdir("project");
    tmp_.mkdir("project/.git");
  }
  /// The per-user configuration folder.
  std::string UserDir() const { return tmp_.path("xdg/tarnwick"); }

  /// Runs fn with dir as the working directory, then goes back.
  static void InDir(const std::string& dir, const std::function<void()>& fn) {
    std::string buf(4096, '\0');
    ASSERT_NE(::getcwd(buf.data(), buf.size()), nullptr);
    std::string back = buf.c_str();
    ASSERT_EQ(::chdir(dir.c_str()), 0) << dir;
    fn();
    ASSERT_EQ(::chdir(back.c_str()), 0);
  }

  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  std::string project_;
};

}  // namespace tarnwick::boot::testutil
