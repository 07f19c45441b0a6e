/*
 * Tests ReadRegularFile, which reads a file up to a byte limit without splitting a UTF-8
 * character. It reports whether it cut the text, returns the file's device and inode, and refuses
 * anything but a regular file. Both tests share one folder named by process id, made in SetUp and
 * removed in TearDown.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fileutil/read.h"

namespace tarnwick::fileutil {
namespace {

namespace fs = std::filesystem;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-read-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& data) {
    std::ofstream((dir_ / name), std::ios::binary) << data;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(ReadRegularFileTest, LimitCutsOnACharacterBoundary) {
  std::string path = put("doc.md", "ab\xC3\xA9" "cd");  // "abécd", é is two bytes
  struct Case {
    size_t limit;
    std::string text;
    bool truncated;
  } cases[] = {
      {SIZE_MAX, "ab\xC3\xA9" "cd", false},
      {6, "ab\xC3\xA9" "cd", false},  // exactly the file's size
      {5, "ab\xC3\xA9" "c", true},
      {3, "ab", true},  // would split é
      {0, "", true},
  };
  // Limit 3 would end after the first byte of é, so only ab comes back; limit 6 equals the file
  // size, so nothing is cut.
  for (const auto& c : cases) {
    auto got = ReadRegularFile(path, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Text, c.text) << c.limit;
    EXPECT_EQ(got->Truncated, c.truncated) << c.limit;
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  auto got = ReadRegularFile(path);
  // Device and inode equal what stat reports, identifying the exact file that was read.
  EXPECT_EQ(got->Device, st.st_dev);
  EXPECT_EQ(got->Inode, st.st_ino);
}

TEST_F(ReadRegularFileTest, SpecialFilesFailInsteadOfBlocking) {
  std::string fifo = (dir_ / "pipe.md").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO with no writer, an endless device and a folder each fail with the same message rather
  // than hang or read forever.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.string()}) {
    auto got = ReadRegularFile(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "read " + path + ": not a regular file");
  }
  auto missing = ReadRegularFile((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  // A missing path keeps the not-exist kind, so callers can tell it apart from a refused file
  // type.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::kNotExist));
}

}  // namespace
}  // namespace tarnwick::fileutil
