/*
 * Tests Beneath, which is opened on a root folder and then writes files, makes folders and removes
 * entries by paths relative to it. It follows links whose targets stay inside the root and
 * refuses, with an error IsEscape recognises, any path that resolves outside. Every Beneath test
 * runs twice through the Bool parameter, once with SetKernelBeneath(true) and once with false.
 * SetUpLinks builds a fixed tree of inside, outside, dangling and chained links that the table
 * tests walk, and one test swaps a folder with an outside link while writes run. RelativeBelow and
 * SafeWriteFile's NUL check are tested on their own.
 */
#include "fileutil/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fileutil/safe_write.h"
#include "support/link_flipper.h"
#include "support/temp_tree.h"

namespace tarnwick::fileutil {
namespace {

namespace fs = std::filesystem;
using testing::Attempt;
using testing::ExpectRaced;
using testing::LinkFlipper;
using testing::RaceTally;
using testing::RaceWrites;
using testing::Refused;
using testing::TempTree;
using testing::TreeNames;

// Every test runs with the kernel's resolution and with the element-by-element walk that
// serves where the kernel lacks it.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetKernelBeneath(GetParam()); }
  // Puts the setting back after each case, so a Walk run does not carry its choice into the tests
  // that follow.
  void TearDown() override { SetKernelBeneath(true); }

  // W (the root) and O (outside it), with links of every kind inside W.
  TempTree t;
  // Members initialise in declaration order, so t must stay above w and o, whose initialisers call
  // it.
  std::string w = t.mkdir("W");
  std::string o = t.mkdir("O");
  void SetUpLinks() {
    t.mkdir("W/in/deep");
    t.write("W/in/file.txt", "inside\n");
    t.write("O/victim.txt", "keep\n");
    ASSERT_EQ(::symlink("in", t.path("W/rel").c_str()), 0);                    // inside, relative
    ASSERT_EQ(::symlink(t.path("W/in").c_str(), t.path("W/abs").c_str()), 0);  // inside, absolute
    ASSERT_EQ(::symlink("in/deep/..", t.path("W/dots").c_str()), 0);           // ".." that stays in
    ASSERT_EQ(::symlink("rel/file.txt", t.path("W/chain").c_str()), 0);        // link to a link
    ASSERT_EQ(::symlink(o.c_str(), t.path("W/out").c_str()), 0);               // outside, absolute
    ASSERT_EQ(::symlink("../O", t.path("W/up").c_str()), 0);                   // outside, relative
    ASSERT_EQ(::symlink("in/../../O", t.path("W/sneak").c_str()), 0);          // out through ".."
    ASSERT_EQ(::symlink(t.path("O/victim.txt").c_str(), t.path("W/vic").c_str()), 0);
    ASSERT_EQ(::symlink("in/new.txt", t.path("W/dangling").c_str()), 0);  // target not there
    // An absolute target in /proc; the table expects it to be refused like the other links that
    // lead outside.
    ASSERT_EQ(::symlink("/proc/self/cwd", t.path("W/magic").c_str()), 0);
  }
};

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, BeneathTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kernel" : "Walk"; });

TEST_P(BeneathTest, WritesFollowLinksThatStayInsideAndRefuseTheRest) {
  SetUpLinks();
  auto under = Beneath::Open(w);
  ASSERT_TRUE(under) << under.error().message();
  struct Case {
    std::string rel;
    std::string lands;  // the file written, relative to W; empty: refused as leading out
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"in/deep/x.txt", "in/deep/x.txt"},
      {"rel/a.txt", "in/a.txt"},
      {"abs/b.txt", "in/b.txt"},
      {"dots/c.txt", "in/c.txt"},
      {"chain", "in/file.txt"},
      {"dangling", "in/new.txt"},
      {"out/x.txt", ""},
      {"up/x.txt", ""},
      {"sneak/x.txt", ""},
      {"vic", ""},
      {"../O/x.txt", ""},
      {"magic/x.txt", ""},
  };
  for (const auto& c : cases) {
    // The third argument is the name the error message uses in place of the path, as the expected
    // refusal message shows.
    auto st = under->WriteFile(c.rel, "new:" + c.rel, "shown");
    if (c.lands.empty()) {
      ASSERT_FALSE(st) << c.rel;
      EXPECT_TRUE(IsEscape(st.error())) << c.rel << ": " << st.error().message();
      // Every refusal carries the same message, whichever link or step led out, and names the root
      // rather than the link.
      EXPECT_EQ(st.error().message(), "open shown: leads out of " + w) << c.rel;
    } else {
      ASSERT_TRUE(st) << c.rel << ": " << st.error().message();
      EXPECT_EQ(TempTree::read(t.path("W/" + c.lands)), "new:" + c.rel) << c.rel;
    }
  }
  // O still holds only the untouched victim, so no refused case wrote anything before it failed.
  EXPECT_EQ(TreeNames(o), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(TempTree::read(t.path("O/victim.txt")), "keep\n");
  // Links written through stay links.
  EXPECT_TRUE(fs::is_symlink(t.path("W/chain")));
  EXPECT_TRUE(fs::is_symlink(t.path("W/dangling")));
}

TEST_P(BeneathTest, KeepsTheErrorsOfTheSafeRewrite) {
  auto under = Beneath::Open(w);
  ASSERT_TRUE(under);
  t.mkdir("W/sub");
  ASSERT_EQ(::mkfifo(t.path("W/fifo").c_str(), 0644), 0);
  t.write("W/script.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(t.path("W/script.sh").c_str(), 0750), 0);
  // Errors match SafeWriteFile's own: an empty path names the root, which is a folder; a missing
  // folder keeps the system's message; and a NUL in the name is refused with the name quoted.
  struct Case {
    std::string rel, err;
  } cases[] = {
      {"sub", "open S: not a regular file"},
      {"fifo", "open S: not a regular file"},
      {"", "open S: not a regular file"},
      {"nope/x.txt", "open S: no such file or directory"},
      {std::string("a\0b.txt", 7), "open \"S\": a file name cannot hold a NUL byte"},
  };
  for (const auto& c : cases) {
    auto st = under->WriteFile(c.rel, "x", "S");
    ASSERT_FALSE(st) << c.rel;
    EXPECT_EQ(st.error().message(), c.err) << c.rel;
  }
  // The name was not cut short at the NUL into a file called a.
  EXPECT_FALSE(TempTree::exists(t.path("W/a")));
  // An existing file keeps its 0750 mode across the write, while a new file gets 0644.
  ASSERT_TRUE(under->WriteFile("script.sh", "#!/bin/sh\necho\n", "S"));
  struct stat st {};
  ASSERT_EQ(::stat(t.path("W/script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_TRUE(under->WriteFile("new.txt", "n", "S"));
  ASSERT_EQ(::stat(t.path("W/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Only the four entries made here remain, so no temporary file was left beside them.
  EXPECT_EQ(TreeNames(w), (std::vector<std::string>{"fifo", "new.txt", "script.sh", "sub"}));
}

TEST_P(BeneathTest, MakesFoldersOnlyInside) {
  SetUpLinks();
  auto under = Beneath::Open(w);
  ASSERT_TRUE(under);
  EXPECT_TRUE(under->MkdirAll("a/b/c", "S"));
  EXPECT_TRUE(fs::is_directory(t.path("W/a/b/c")));
  EXPECT_TRUE(under->MkdirAll("a/b", "S"));  // there already
  // abs is an absolute link to W/in, so the folders are made under W/in and count as inside.
  EXPECT_TRUE(under->MkdirAll("abs/made/here", "S"));
  EXPECT_TRUE(fs::is_directory(t.path("W/in/made/here")));
  for (const char* rel : {"out/x", "up/x/y", "sneak/z", "../O/q"}) {
    auto st = under->MkdirAll(rel, "S");
    ASSERT_FALSE(st) << rel;
    EXPECT_TRUE(IsEscape(st.error())) << rel << ": " << st.error().message();
  }
  // A regular file in the middle of the path fails as not a directory, not as an escape.
  t.write("W/blocker", "x");
  auto st = under->MkdirAll("blocker/x", "S");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir S: not a directory");
  EXPECT_EQ(TreeNames(o), std::vector<std::string>{"victim.txt"});
}

TEST_P(BeneathTest, RemovesTheEntryNeverWhatALinkOutNames) {
  SetUpLinks();
  auto under = Beneath::Open(w);
  ASSERT_TRUE(under);
  auto gone = under->Remove("vic", "S");  // the link itself goes
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(TempTree::exists(t.path("W/vic")));
  // A missing name, even one under a missing folder, gives false rather than an error; true means
  // an entry was removed.
  EXPECT_EQ(under->Remove("missing.txt", "S").value(), false);
  EXPECT_EQ(under->Remove("no/such/dir.txt", "S").value(), false);
  // rel is a link that stays inside, so the file W/in/file.txt goes and the link stays.
  EXPECT_EQ(under->Remove("rel/file.txt", "S").value(), true);
  EXPECT_FALSE(TempTree::exists(t.path("W/in/file.txt")));
  auto refused = under->Remove("out/victim.txt", "S");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsEscape(refused.error())) << refused.error().message();
  EXPECT_EQ(TempTree::read(t.path("O/victim.txt")), "keep\n");
}

// A folder inside trades places with a link to outside as fast as it can while files are
// written into it: every write lands inside or is refused, none lands outside.
TEST_P(BeneathTest, RacingLinkNeverCarriesAWriteOut) {
  t.mkdir("W/d");
  ASSERT_EQ(::symlink(o.c_str(), t.path("W/e").c_str()), 0);
  auto under = Beneath::Open(w);
  ASSERT_TRUE(under);
  // next grows only after a write succeeds, so a refused name is tried again and each file written
  // has its own name.
  int next = 0;
  RaceTally tally;
  {
    // The flipper lives only in this block, so it is gone before the tree is checked.
    LinkFlipper flip(LinkFlipper::Mode::kExchange, t.path("W/d"), t.path("W/e"));
    tally = RaceWrites(flip, 3000, [&]() -> Attempt {
      std::string rel = "d/x" + std::to_string(next) + ".txt";
      auto st = under->WriteFile(rel, "x", rel);
      if (!st) return Refused(st.error().message(), IsEscape(st.error()));
      ++next;
      return {Attempt::kWritten, ""};
    });
  }
  ExpectRaced(tally, "WriteFile");
  EXPECT_TRUE(TreeNames(o).empty()) << TreeNames(o).size() << " files outside";
  // After an odd number of swaps the real folder sits under the name e, so the count is taken from
  // whichever entry is not the link.
  std::string inside = fs::is_symlink(t.path("W/d")) ? t.path("W/e") : t.path("W/d");
  // Equal counts mean every write reported as done landed in the inside folder.
  EXPECT_EQ(static_cast<long>(TreeNames(inside).size()), tally.written);
}

TEST(RelativeBelowTest, Table) {
  struct Case {
    std::string root, target;
    std::optional<std::string> want;
  } cases[] = {
      {"/w", "/w", ""},
      {"/w", "/w/a/b", "a/b"},
      {"/w/", "/w/a", "a"},
      {"/w", "/wx", std::nullopt},
      {"/w", "/w/../x", std::nullopt},
      {"/", "/etc", "etc"},
      {"/w", "w/a", std::nullopt},
      {"/w", "/w/..x", "..x"},
  };
  // The result is target relative to root, and empty when the two are equal. It is nullopt for
  // /wx, since a match must end at a separator, for /w/../x, and for the relative w/a. A trailing
  // slash on root is accepted, and ..x counts as a plain name.
  for (const auto& c : cases) EXPECT_EQ(RelativeBelow(c.root, c.target), c.want) << c.target;
}

TEST(SafeWriteFileTest, RefusesAPathHoldingANul) {
  TempTree t;
  std::string p = t.path(std::string("a\0b.txt", 7));
  auto st = SafeWriteFile(p, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open \"" + t.root() + "/a\\x00b.txt\": a file name cannot hold a NUL byte");
  // Nothing was created under the name the NUL would cut the path to.
  EXPECT_TRUE(TreeNames(t.root()).empty());
}

}  // namespace
}  // namespace tarnwick::fileutil
