// Tests that need real connections to addresses other than loopback run inside a network
// namespace of their own: the test binary runs itself again under `unshare -rn` for that
// one test, and the child brings its loopback device up with TEST-NET addresses on it.
// Nothing outside the namespace is ever reached.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "proc/proc.h"

namespace tarnwick::testsupport {

/// Runs a program to its end; its exit status.
inline proc::ExitStatus RunToEnd(std::string path, std::vector<std::string> args,
                                 std::optional<std::vector<std::string>> env = std::nullopt,
                                 proc::Stdio out = proc::Stdio::kNull) {
  proc::Cmd c;
  c.Path = std::move(path);
  c.Args = std::move(args);
  c.Env = std::move(env);
  c.Stdout = out;
  c.Stderr = out;
  auto st = proc::Start(c);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  if (!st) return {};
  auto done = c.Process->Wait(base::Context::Background());
  return done ? *done : proc::ExitStatus{};
}

/// True inside the namespace, where the loopback device is up and carries addresses.
/// Outside it, runs the current test again in a new namespace, records the child's failure
/// as this test's, and returns false: the caller then returns at once.
inline bool InOwnNetworkNamespace(const std::vector<std::string>& addresses) {
  static constexpr const char* kFlag = "TW_TEST_NETNS";
  if (base::env::Get(kFlag) == "1") {
    EXPECT_TRUE(RunToEnd("ip", {"link", "set", "lo", "up"}).Success());
    for (const auto& a : addresses) {
      EXPECT_TRUE(RunToEnd("ip", {"addr", "add", a + "/32", "dev", "lo"}).Success()) << a;
    }
    return !::testing::Test::HasFailure();
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::vector<std::string> env = base::env::Environ();
  env.push_back(std::string(kFlag) + "=1");
  char self[4096] = {};
  EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto st =
      RunToEnd("unshare", {"-rn", self, "--gtest_filter=" + filter}, env, proc::Stdio::kInherit);
  EXPECT_TRUE(st.Success()) << "in the network namespace: " << st.String();
  return false;
}

}  // namespace tarnwick::testsupport
