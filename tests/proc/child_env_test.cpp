// A child without an environment of its own gets the program's environment layer, and
// programs are found through the layer's PATH, never through the raw process environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "proc/proc.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::proc {
namespace {

using base::Context;

// Starts c, keeps only what it writes to standard output, then waits; a start failure comes back
// as text, so the caller's EXPECT_EQ shows the reason.
std::string stdoutOf(Cmd& c) {
  auto started = Start(c);
  if (!started) return "start failed: " + started.error().message();
  std::string out;
  auto copied = c.Process->CopyOutput(Context(), [&](Stream s, std::string_view data) {
    if (s == Stream::kStdout) out += data;
  });
  EXPECT_TRUE(copied.has_value());
  EXPECT_TRUE(c.Process->Wait(Context()).has_value());
  return out;
}

TEST(ChildEnvironment, ChildSeesTheLayerNotLaterProcessEnvironmentChanges) {
  // Reading a variable makes the layer take its copy of the process environment now, so the setenv
  // calls below come after that copy.
  base::env::Get("PATH");  // the layer is seeded by now
  testsupport::EnvOverride env{{"TW_CHILD_LAYER", "set through the layer"},
                               {"TW_CHILD_REMOVED", std::nullopt}};
  ASSERT_EQ(::setenv("TW_CHILD_RAW", "raw", 1), 0);
  // Set raw here but removed in the layer, so the child must still see it unset.
  ASSERT_EQ(::setenv("TW_CHILD_REMOVED", "raw too", 1), 0);
  // ${VAR-unset} prints "unset" only when the variable is absent, which tells a missing variable
  // from an empty one.
  Cmd c = Shell(
      R"(printf '%s|%s|%s' "$TW_CHILD_LAYER" "${TW_CHILD_RAW-unset}" "${TW_CHILD_REMOVED-unset}")");
  EXPECT_EQ(stdoutOf(c), "set through the layer|unset|unset");
  ::unsetenv("TW_CHILD_RAW");
  ::unsetenv("TW_CHILD_REMOVED");
}

TEST(ChildEnvironment, AnEnvironmentOfItsOwnReplacesTheLayer) {
  testsupport::EnvOverride env{{"TW_CHILD_LAYER", "layer"}};
  Cmd c = Shell(R"(printf '%s|%s' "${TW_CHILD_LAYER-unset}" "$OWN")");
  // With Env set, the child gets exactly these two entries and nothing from the layer.
  c.Env = std::vector<std::string>{"OWN=own", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(stdoutOf(c), "unset|own");
}

TEST(ChildEnvironment, ProgramsAreFoundThroughTheLayersPath) {
  testing::TempTree t;
  std::string tool = t.write("bin/tw-probe-tool", "#!/bin/sh\necho probe ran\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

  Cmd found;
  found.Path = "tw-probe-tool";
  {
    testsupport::EnvOverride env{{"PATH", t.path("bin") + ":/usr/bin:/bin"}};
    EXPECT_EQ(stdoutOf(found), "probe ran\n");
  }
  // The raw process environment does not count.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The tool's directory goes only into the raw environment, so the lookup must fail.
  ASSERT_EQ(::setenv("PATH", (t.path("bin") + ":" + oldPath).c_str(), 1), 0);
  Cmd missing;
  missing.Path = "tw-probe-tool";
  // The raw PATH is put back before the assertions, because a failed ASSERT returns early.
  auto s = Start(missing);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "exec: \"tw-probe-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tarnwick::proc
