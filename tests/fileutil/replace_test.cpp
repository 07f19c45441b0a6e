/*
 * Tests ReplaceFile, which moves a finished temporary file over a target by rename. When the
 * rename is refused, it copies the content and permissions over the target and removes the
 * temporary. Also tests WriteFileAtomic, which writes with a given mode and leaves no temporary
 * behind. Each test gets a folder named by process and test name, plus a twin under /dev/shm, so
 * renames between the two cross file systems. A forked child under a file size limit makes the
 * copy fail part-way.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fileutil/replace.h"

namespace tarnwick::fileutil {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-replace-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // A second file system, so rename across it is refused the way a locked target refuses.
    other_ = fs::path("/dev/shm") / dir_.filename();
    fs::create_directories(other_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(other_);
  }
  fs::path dir_, other_;
};

TEST_F(ReplaceFileTest, RenameReplacesAndLeavesNoTemporary) {
  put(dir_ / "log.jsonl", "old");
  put(dir_ / "log.jsonl.tmp", "new content");
  ASSERT_TRUE(ReplaceFile((dir_ / "log.jsonl.tmp").string(), (dir_ / "log.jsonl").string()));
  EXPECT_EQ(slurp(dir_ / "log.jsonl"), "new content");
  // The rename leaves nothing at the temporary name.
  EXPECT_FALSE(fs::exists(dir_ / "log.jsonl.tmp"));
}

TEST_F(ReplaceFileTest, RefusedRenameFallsBackToCopyWithPermissions) {
  put(dir_ / "target", "old");
  fs::path tmp = other_ / "tmp";
  put(tmp, "copied");
  ::chmod(tmp.c_str(), 0600);
  // The rename fails across file systems, so the copy path runs and must carry the 0600 mode over.
  ASSERT_TRUE(ReplaceFile(tmp.string(), (dir_ / "target").string()));
  EXPECT_EQ(slurp(dir_ / "target"), "copied");
  EXPECT_FALSE(fs::exists(tmp));
  struct stat st{};
  ::stat((dir_ / "target").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReplaceFileTest, BothFailingReturnsTheRenameError) {
  fs::path tmp = other_ / "tmp";
  put(tmp, "x");
  std::string target = (dir_ / "missing-dir" / "target").string();
  auto st = ReplaceFile(tmp.string(), target);
  ASSERT_FALSE(st);
  // With both steps failed, the error is the rename's and names both paths, and the temporary file
  // is kept.
  EXPECT_TRUE(st.error().message().starts_with("rename " + tmp.string() + " " + target + ": "))
      << st.error().message();
  EXPECT_TRUE(fs::exists(tmp));
}

// A copy that fails part-way (the file size limit stops the write) must not leave a
// truncated target: the previous content comes back.
TEST_F(ReplaceFileTest, FailedCopyKeepsPreviousContent) {
  const std::string previous = "previous complete content\n";
  put(dir_ / "target", previous);
  fs::path tmp = other_ / "tmp";
  put(tmp, std::string(64 * 1024, 'n'));
  // Runs in a child because the size limit applies to the whole process and would otherwise hit
  // the test runner too.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16 * 1024, 16 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = ReplaceFile(tmp.string(), (dir_ / "target").string());
    ::_exit(st ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The target still holds the old bytes, so the failed copy did not leave it truncated.
  EXPECT_EQ(slurp(dir_ / "target"), previous);
  EXPECT_TRUE(fs::exists(tmp));
}

TEST_F(ReplaceFileTest, WriteFileAtomicSetsModeAndCleansUp) {
  std::string target = (dir_ / "secret").string();
  ASSERT_TRUE(WriteFileAtomic(target, "k=v\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(target, "k=w\n", 0600));
  EXPECT_EQ(slurp(target), "k=w\n");
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target remains in the folder, so neither write left a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  auto bad = WriteFileAtomic((dir_ / "nope" / "x").string(), "y");
  ASSERT_FALSE(bad);
  // A missing folder surfaces as the not-exist kind.
  EXPECT_TRUE(base::Is(bad.error(), base::ErrorKind::kNotExist));
}

}  // namespace
}  // namespace tarnwick::fileutil
