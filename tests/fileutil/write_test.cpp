/*
 * Tests WriteRegularFile, which writes data into a regular file in place. It follows a link to its
 * target, creates a missing file with the given mode and cuts longer old content to the new
 * length. It fails at once on FIFOs, devices, folders and missing folders. WriteRegularFileMode
 * also sets an existing file's mode, and MkdirAll makes each missing folder of a path.
 */
#include "fileutil/write.h"

#include "fileutil/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fifo_writer_guard.h"
#include "support/temp_tree.h"

namespace tarnwick::fileutil {
namespace {

using tarnwick::testing::TempTree;

TEST(WriteRegularFile, WritesRegularFilesInPlace) {
  TempTree t;
  t.write("old.md", "a much longer previous content");
  t.write("target.md", "x");
  ASSERT_EQ(::symlink("target.md", t.path("link.md").c_str()), 0);
  struct Case {
    std::string path, data;
    std::string readBack;  // where the data lands
  } cases[] = {
      {t.path("new.md"), "fresh", t.path("new.md")},
      {t.path("old.md"), "short", t.path("old.md")},
      {t.path("link.md"), "through the link", t.path("target.md")},
      {t.path("empty.md"), "", t.path("empty.md")},
  };
  // old.md shows that the longer old content is cut to the new length, not just overwritten at the
  // front.
  for (const Case& c : cases) {
    auto st = WriteRegularFile(c.path, c.data, 0600);
    ASSERT_TRUE(st) << c.path << ": " << st.error().message();
    EXPECT_EQ(TempTree::read(c.readBack), c.data) << c.path;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(t.path("new.md").c_str(), &st), 0);
  // The new file got the requested 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(t.path("link.md").c_str(), &st), 0);
  // The link itself stayed a link after data was written through it.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(WriteRegularFile, AnythingElseFailsAtOnce) {
  TempTree t;
  std::string lonely = t.path("lonely.pipe");  // no reader: a blocking open would wait forever
  std::string watched = t.path("watched.pipe");
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(watched.c_str(), 0644), 0);
  // A non-blocking read open succeeds without a writer, and it gives watched a reader, so that
  // FIFO's refusal does not rest on there being none.
  int reader = ::open(watched.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string dir = t.mkdir("dir.md");
  struct Case {
    std::string path, message;
  } cases[] = {
      {lonely, "write " + lonely + ": not a regular file"},
      {watched, "write " + watched + ": not a regular file"},
      {"/dev/null", "write /dev/null: not a regular file"},
      {dir, "open " + dir + ": is a directory"},
      {t.path("no/such/dir.md"),
       "open " + t.path("no/such/dir.md") + ": no such file or directory"},
  };
  // The FIFOs and the device fail with a write-prefixed message, while the folder and the missing
  // folder fail with an open-prefixed one.
  for (const Case& c : cases) {
    auto st =
        tarnwick::testing::CallBesideFifo(lonely, [&] { return WriteRegularFile(c.path, "x"); });
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.message);
  }
  char buf[8];
  // 0 means end of file: no writer still holds the FIFO open and no data was written to it.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing reached the reader
  ::close(reader);
}

// The mode-setting form narrows an existing wider file before the data lands in it.
TEST(WriteRegularFileMode, SetsTheModeOfAnExistingFile) {
  TempTree t;
  std::string wide = t.write("wide.json", "old secret");
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  for (const std::string& path : {wide, t.path("new.json")}) {
    ASSERT_TRUE(WriteRegularFileMode(path, "secret", 0600)) << path;
    EXPECT_EQ(TempTree::read(path), "secret");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // The plain form keeps the existing mode.
  ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
  // The plain form applies its mode only to new files, so the existing 0644 stays.
  ASSERT_TRUE(WriteRegularFile(wide, "x", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(MkdirAll, MakesMissingDirectoriesWithTheGivenMode) {
  TempTree t;
  t.mkdir("there");
  ASSERT_EQ(::chmod(t.path("there").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(t.path("there/a/b"), 0700));
  ASSERT_TRUE(MkdirAll(t.path("plain")));
  struct Want {
    std::string rel;
    unsigned mode;
  } wants[] = {{"there", 0755}, {"there/a", 0700}, {"there/a/b", 0700}, {"plain", 0755}};
  // umask cannot be read without setting it, so it is set and put straight back.
  mode_t mask = ::umask(022);
  ::umask(mask);
  for (const Want& w : wants) {
    struct stat st {};
    ASSERT_EQ(::stat(t.path(w.rel).c_str(), &st), 0) << w.rel;
    // there existed already and keeps 0755; the folders made get the requested mode less the
    // umask.
    EXPECT_EQ(st.st_mode & 0777, w.rel == "there" ? w.mode : w.mode & ~mask) << w.rel;
  }
}

}  // namespace
}  // namespace tarnwick::fileutil
