/*
 * Tests CreateTemp, which makes a new file in a folder, named prefix then digits then suffix and
 * opened for writing with mode 0600, and returns its descriptor and path. The fixture makes a
 * per-process folder with a sub folder, cleans the given folder path by text, and removes
 * everything afterwards.
 */
#include "fileutil/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace tarnwick::fileutil {
namespace {

namespace fs = std::filesystem;

class CreateTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-temp-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CreateTempTest, NewPrivateFileNamedPrefixDigitsSuffix) {
  mode_t old = ::umask(0);  // the mode must not depend on a permissive umask
  auto tmp = CreateTemp(dir_.string(), ".mcp.", ".json.tmp");
  ::umask(old);
  ASSERT_TRUE(tmp.has_value()) << tmp.error().message();
  ASSERT_GE(tmp->fd, 0);
  EXPECT_EQ(::write(tmp->fd, "x", 1), 1);
  ::close(tmp->fd);

  fs::path p(tmp->path);
  EXPECT_EQ(p.parent_path(), dir_);
  std::string name = p.filename().string();
  ASSERT_TRUE(name.starts_with(".mcp.") && name.ends_with(".json.tmp")) << name;
  // 5 and 9 are the lengths of the prefix and the suffix: .mcp.123.json.tmp is 17 characters, so
  // substr(5, 3) gives the digits 123.
  std::string digits = name.substr(5, name.size() - 5 - 9);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(::stat(tmp->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1);
}

TEST_F(CreateTempTest, EveryCallGetsItsOwnFile) {
  std::set<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    auto tmp = CreateTemp(dir_.string(), "t.", "");
    ASSERT_TRUE(tmp.has_value()) << tmp.error().message();
    ::close(tmp->fd);
    paths.insert(tmp->path);
  }
  // Fifty calls in one folder give fifty distinct paths.
  EXPECT_EQ(paths.size(), 50u);
}

TEST_F(CreateTempTest, DirectoryIsJoinedAndCleanedLexically) {
  auto tmp = CreateTemp((dir_ / "sub" / ".." / "sub" / "").string(), "a", ".tmp");
  ASSERT_TRUE(tmp.has_value()) << tmp.error().message();
  ::close(tmp->fd);
  EXPECT_EQ(fs::path(tmp->path).parent_path(), dir_ / "sub");
  // sub/../sub/ cleans to sub, and no .. survives in the returned path.
  EXPECT_EQ(tmp->path.find(".."), std::string::npos) << tmp->path;
}

TEST_F(CreateTempTest, MissingDirectoryIsANotExistOpenError) {
  std::string missing = (dir_ / "nope").string();
  auto tmp = CreateTemp(missing, "a", ".tmp");
  ASSERT_FALSE(tmp.has_value());
  EXPECT_TRUE(base::Is(tmp.error(), base::ErrorKind::kNotExist));
  std::string msg = tmp.error().message();
  // The message names the file it tried to make, starting with the folder and prefix and ending
  // with the suffix.
  EXPECT_TRUE(msg.starts_with("open " + missing + "/a")) << msg;
  EXPECT_TRUE(msg.ends_with(".tmp: no such file or directory")) << msg;
}

}  // namespace
}  // namespace tarnwick::fileutil
