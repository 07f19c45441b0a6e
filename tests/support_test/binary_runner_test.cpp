// The runner of built programs: a child that cannot start says why, and a child run as
// another user starts even when the program lies below a folder that user cannot enter.
#include "support/binary_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::testsupport {
namespace {

TEST(BinaryRunner, AChildThatCannotStartSaysWhichStepFailedAndWhy) {
  testing::TempTree t;
  const std::string notExecutable = t.write("plain", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(notExecutable.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string binary;
    std::string dir;  // "" for the project folder
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"missing program", t.path("absent"), "", 127,
       "cannot start " + t.path("absent") + ": execve: No such file or directory\n"},
      {"no execute permission", notExecutable, "", 127,
       "cannot start " + notExecutable + ": execve: Permission denied\n"},
      {"missing working folder", "/bin/true", t.path("gone"), 126,
       "cannot start /bin/true: chdir " + t.path("gone") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryRunner runner(c.binary);
    if (!c.dir.empty()) runner.SetDir(c.dir);
    const BinaryResult r = runner.Run({});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.timedOut);
  }
}

// Root runs the child as an ordinary user. The program lies in a folder only root may
// enter, as a build does below /root or a folder made by mktemp -d: it still starts, from
// the copy in the runner's own tree. A working folder the user cannot enter is reported.
TEST(BinaryRunner, RunAsStartsAProgramThatLiesBelowAPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start a child as an ordinary user";
  constexpr uid_t kNobody = 65534;
  testing::TempTree t;
  ASSERT_EQ(::chmod(t.root().c_str(), 0700), 0);
  const std::string id = t.mkdir("private") + "/id";
  ASSERT_TRUE(std::filesystem::copy_file("/usr/bin/id", id));

  // The runner's own tree must be one the user can reach, whatever TMPDIR the suite runs
  // with (a private one, as mktemp -d makes, keeps the user out).
  EnvOverride reachable{{"TMPDIR", "/var/tmp"}};
  BinaryRunner runner(id);
  runner.RunAs(kNobody, kNobody);
  BinaryResult r = runner.Run({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "65534\n");

  runner.SetDir(t.path("private"));
  r = runner.Run({"-u"});
  EXPECT_EQ(r.status, 126);
  EXPECT_EQ(r.err, "cannot start " + runner.Tree().path("program/id") + ": chdir " +
                       t.path("private") + ": Permission denied\n");

  // A runner made below the private folder cannot hand its tree over, and says why.
  EnvOverride closedTmp{{"TMPDIR", t.root()}};
  BinaryRunner closed(id);
  try {
    closed.RunAs(kNobody, kNobody);
    ADD_FAILURE() << "RunAs accepted a tree the user cannot reach";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("lies below " + t.root() + ", which that user may not enter"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace tarnwick::testsupport
