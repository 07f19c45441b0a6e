/*
 * Tests the file search that walks a directory tree from a root and returns matching files and
 * folders, ranked and limited. A TempTree builds each layout, including a symbolic link and a
 * FIFO, and show prints results with a slash after folders. The cases fix which queries return
 * nothing, which folders are skipped and with what case rules, where folders rank, and how a cap
 * on visited entries stops the walk early.
 */
#include "fileref/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_tree.h"

namespace tarnwick::fileref {
namespace {

std::string show(const std::vector<SearchResult>& rs) {
  std::string out;
  // Folders get a trailing slash, so ranking between folders and files is visible in one string.
  for (const auto& r : rs) out += r.Path + (r.IsDir ? "/ " : " ");
  return out;
}

TEST(Search, RankingSkipsAndLimits) {
  tarnwick::testing::TempTree t;
  t.write("README.md", "");
  t.write("docs/readme-old.txt", "");
  t.mkdir("docs/readme");
  t.write("src/utils/x.go", "");
  t.write("src/util.h", "");
  for (const char* d : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"})
    t.mkdir(std::string("many/") + d + "dirmatch");
  t.write("many/dirmatch.txt", "");
  t.write("many/m1dirmatch/z.txt", "");
  t.write(".env", "");
  t.write("app/.env.local", "");
  t.write(".git/config.env", "");
  t.write("node_modules/pkg/x.env", "");
  t.write("Build/buildfile.txt", "");
  t.write("build/buildfile2.txt", "");
  t.write("dist/buildfile3.txt", "");
  t.write("tmp/tmpfile.txt", "");
  t.write("src/tmp/tmpfile.txt", "");
  t.write("bin/binfile.txt", "");
  t.write("lib/bin/binfile.txt", "");
  t.write(".hidden/hiddenfile.txt", "");
  t.write("Thumbs.db", "");
  std::filesystem::create_symlink(t.path("README.md"), t.path("readme-link.md"));
  ASSERT_EQ(::mkfifo(t.path("readme.fifo").c_str(), 0600), 0);

  struct Case {
    std::string query;
    int limit;
    std::string want;
  };
  // Folders rank first; five folders appear even with a limit of 3, and with a limit of 7 the
  // other two places go to files. Top-level tmp, bin, build and dist are skipped but deeper ones
  // and Build are not; .git, node_modules and hidden folders are skipped while .env files are
  // found; Thumbs.db, the link and the FIFO are never listed.
  std::vector<Case> cases = {
      {"a", 20, ""},
      {"src/ap", 20, ""},
      {"a\\b", 20, ""},
      {"readme", 0, ""},
      {"  README ", 20, "docs/readme/ README.md docs/readme-old.txt "},
      {"util", 20, "src/utils/ src/util.h src/utils/x.go "},
      {"dirmatch", 3,
       "many/m1dirmatch/ many/m2dirmatch/ many/m3dirmatch/ many/m4dirmatch/ many/m5dirmatch/ "},
      {"dirmatch", 7,
       "many/m1dirmatch/ many/m2dirmatch/ many/m3dirmatch/ many/m4dirmatch/ many/m5dirmatch/ "
       "many/dirmatch.txt many/m1dirmatch/z.txt "},
      {".env", 20, ".env app/.env.local "},
      {"buildfile", 20, "Build/buildfile.txt "},
      {"tmpfile", 20, "src/tmp/tmpfile.txt "},
      {"binfile", 20, "lib/bin/binfile.txt "},
      {"hiddenfile", 20, ""},
      {"thumbs", 20, ""},
      {"é", 20, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(Search(t.root(), c.query, c.limit)), c.want) << c.query;
  }
}

TEST(Search, StopsAfterTenThousandEntries) {
  tarnwick::testing::TempTree t;
  t.mkdir("a");
  for (int i = 0; i < kMaxEntries; ++i) t.write("a/f" + std::to_string(i), "");
  t.write("b/zzmatch", "");
  t.write("0zzmatch", "");
  // The top-level 0zzmatch is still found, while the folder a and its entries use up kMaxEntries
  // before b is visited.
  EXPECT_EQ(show(Search(t.root(), "zzmatch", 20)), "0zzmatch ")
      << "the folder a and its entries use up the count before b is reached";
  t.write("node_modules/x", "");
  std::filesystem::rename(t.path("a"), t.path("node_modules/a"));
  // Once a is under a skipped folder, that folder costs one count and b/zzmatch is reached.
  EXPECT_EQ(show(Search(t.root(), "zzmatch", 20)), "0zzmatch b/zzmatch ")
      << "a skipped folder costs one count";
}

TEST(PathSegments, AnySegmentMatches) {
  // The query must fall within one path segment, ignoring case; util split across two segments
  // does not match.
  EXPECT_TRUE(pathSegmentContains("Src/Utils/x.go", "util"));
  EXPECT_FALSE(pathSegmentContains("src/ut/il.go", "util"));
}

}  // namespace
}  // namespace tarnwick::fileref
