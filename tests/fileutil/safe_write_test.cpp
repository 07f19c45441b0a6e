/*
 * Tests SafeWriteFile, which rewrites a file at a path while keeping what made it that file. An
 * existing file keeps its mode and, where the process may set it, its owner; links on the path
 * stay links while the final target gets the data; a new file is made 0644. It refuses FIFOs and
 * folders, and reports missing folders, missing permission and link loops. When a write fails
 * part-way, it leaves the old content and no temporary file. names lists a folder sorted, so a
 * test can check that no stray file remains.
 */
#include "fileutil/safe_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/file_size_limit.h"
#include "support/temp_tree.h"

namespace tarnwick::fileutil {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Masks to the permission and set-id bits, dropping the file type.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in dir, so a test can tell that no temporary file was left.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SafeWriteFileTest, NewFileGets0644AndExistingFileKeepsItsMode) {
  TempTree t;
  std::string fresh = t.path("new.txt");
  ASSERT_TRUE(SafeWriteFile(fresh, "hello\n"));
  EXPECT_EQ(TempTree::read(fresh), "hello\n");
  EXPECT_EQ(modeOf(fresh), 0644u);

  // Each pass rewrites the same file with a different mode, so a rewrite that reset the mode would
  // fail on the first pass.
  for (mode_t mode : {0755, 0600, 0640, 0700}) {
    std::string script = t.write("run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(script.c_str(), mode), 0);
    ASSERT_TRUE(SafeWriteFile(script, "#!/bin/sh\necho hi\n"));
    EXPECT_EQ(TempTree::read(script), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(modeOf(script), mode);
  }
  EXPECT_EQ(names(t.root()), (std::vector<std::string>{"new.txt", "run.sh"}));
}

// Only a privileged process may give a file away, so the owner can be checked only there.
TEST(SafeWriteFileTest, ExistingFileKeepsItsOwnerWhereThatCanBeSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the right to change owners";
  TempTree t;
  std::string p = t.write("owned.txt", "a\n");
  ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  // chmod follows chown, since a change of owner can clear the set-user-ID bit.
  ASSERT_EQ(::chmod(p.c_str(), 04755), 0);
  ASSERT_TRUE(SafeWriteFile(p, "b\n"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // The set-user-ID bit survives the rewrite along with the owner and group.
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST(SafeWriteFileTest, LinksStayAndTheirFinalTargetChanges) {
  TempTree t;
  std::string real = t.write("real/data.txt", "old\n");
  t.mkdir("links");
  // links/one -> two -> ../real/data.txt (relative targets, two hops)
  ASSERT_EQ(::symlink("../real/data.txt", t.path("links/two").c_str()), 0);
  ASSERT_EQ(::symlink("two", t.path("links/one").c_str()), 0);
  ASSERT_TRUE(SafeWriteFile(t.path("links/one"), "new\n"));
  EXPECT_EQ(TempTree::read(real), "new\n");
  EXPECT_TRUE(fs::is_symlink(t.path("links/one")));
  EXPECT_TRUE(fs::is_symlink(t.path("links/two")));
  // The first link still names two, so neither link was replaced by a regular file.
  EXPECT_EQ(fs::read_symlink(t.path("links/one")), "two");
  EXPECT_EQ(names(t.path("real")), (std::vector<std::string>{"data.txt"}));
  EXPECT_EQ(names(t.path("links")), (std::vector<std::string>{"one", "two"}));

  // A link whose target does not exist yet: the target is created, the link kept.
  ASSERT_EQ(::symlink("../real/later.txt", t.path("links/dangling").c_str()), 0);
  ASSERT_TRUE(SafeWriteFile(t.path("links/dangling"), "made\n"));
  EXPECT_EQ(TempTree::read(t.path("real/later.txt")), "made\n");
  EXPECT_TRUE(fs::is_symlink(t.path("links/dangling")));
}

TEST(SafeWriteFileTest, RelativeLinkTargetIsTakenAgainstTheRealDirectory) {
  TempTree t;
  t.write("elsewhere/dir/keep", "");
  std::string target = t.write("elsewhere/x.txt", "old\n");
  // alias -> elsewhere/dir; alias/l -> ../x.txt, which the kernel reads as elsewhere/x.txt.
  ASSERT_EQ(::symlink(t.path("elsewhere/dir").c_str(), t.path("alias").c_str()), 0);
  ASSERT_EQ(::symlink("../x.txt", t.path("elsewhere/dir/l").c_str()), 0);
  // Cleaned as text, alias/../x.txt would be x.txt at the tree root; the write must land at
  // elsewhere/x.txt, where the kernel resolves it.
  ASSERT_TRUE(SafeWriteFile(t.path("alias/l"), "new\n"));
  EXPECT_EQ(TempTree::read(target), "new\n");
  // Nothing was made at the place lexical cleaning would give.
  EXPECT_FALSE(TempTree::exists(t.path("x.txt")));
}

TEST(SafeWriteFileTest, RefusesWhatAnInPlaceWriteCouldNotDo) {
  TempTree t;
  std::string fifo = t.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string dir = t.mkdir("sub");
  for (const std::string& p : {fifo, dir}) {
    auto st = SafeWriteFile(p, "x");
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message(), "open " + p + ": not a regular file");
  }
  auto missingDir = SafeWriteFile(t.path("nope/x.txt"), "x");
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().message(),
            "open " + t.path("nope/x.txt") + ": no such file or directory");
  // Root ignores file permissions, so the read-only case runs only for an unprivileged process.
  if (::geteuid() != 0) {
    std::string ro = t.write("ro.txt", "keep\n");
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    auto st = SafeWriteFile(ro, "changed\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + ro + ": permission denied");
    EXPECT_EQ(TempTree::read(ro), "keep\n");
  }
  ASSERT_EQ(::symlink("loop", t.path("loop").c_str()), 0);
  // A link naming itself cannot be resolved, so the write must fail.
  EXPECT_FALSE(SafeWriteFile(t.path("loop"), "x"));
  // The root holds pipe, sub and loop, plus ro.txt when unprivileged: 4 or 3 entries, so no failed
  // write left a file.
  EXPECT_EQ(names(t.root()).size(), ::geteuid() != 0 ? 4u : 3u);
}

// The file size limit stops the write half-way: the old content must survive whole and no
// temporary file may stay behind.
TEST(SafeWriteFileTest, WriteFailingPartWayLeavesOldBytes) {
  TempTree t;
  const std::string previous = "previous complete content\n";
  std::string target = t.write("big.txt", previous);
  // A 16 KiB limit against a 64 KiB write. The child returns 3 only for an error naming the write
  // step, 4 for any other error, and 0 on success.
  int code = tarnwick::testing::ExitCodeUnderFileSizeLimit(16 * 1024, [&] {
    auto st = SafeWriteFile(target, std::string(64 * 1024, 'n'));
    if (st) return 0;
    return st.error().message().starts_with("write " + target + ": ") ? 3 : 4;
  });
  EXPECT_EQ(code, 3);
  // The old content is whole and big.txt is the only name in the folder.
  EXPECT_EQ(TempTree::read(target), previous);
  EXPECT_EQ(names(t.root()), (std::vector<std::string>{"big.txt"}));
}

}  // namespace
}  // namespace tarnwick::fileutil
