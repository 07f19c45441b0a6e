/*
 * Checks PhysicalCleanPath, which resolves .. against where a link really points, against
 * CleanPath and HasDotDot, which work on the text alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fileutil/path.h"
#include "support/temp_tree.h"

namespace tarnwick::fileutil {
namespace {

using tarnwick::testing::TempTree;

// T/l links to T/x/y: "l/.." is T/x to the kernel and T to lexical cleaning.
TEST(PhysicalCleanPath, DotDotAfterALinkLeavesItsTarget) {
  TempTree t;
  t.mkdir("x/y");
  t.mkdir("plain/sub");
  ASSERT_EQ(::symlink("x/y", t.path("l").c_str()), 0);
  ASSERT_EQ(::symlink("missing", t.path("dangling").c_str()), 0);
  const std::string r = t.root();
  struct Case {
    std::string in, want;
  } cases[] = {
      {r + "/l/../f", r + "/x/f"},
      {r + "/l/../../f", r + "/f"},
      {r + "/l/./sub/../../f", r + "/x/f"},
      {r + "//plain/sub/../f", r + "/plain/f"},
      {r + "/plain/f", r + "/plain/f"},
      {r + "/nope/../f", r + "/f"},
      {r + "/dangling/../f", r + "/f"},
      {"/..", "/"},
      {"../a", "../a"},
      {"a/b/../../..", ".."},
  };
  // With l pointing at x/y, l/.. is x and l/../.. is the root. nope and dangling cannot be
  // resolved, so they fall back to lexical cleaning, and relative inputs keep their leading ..
  // parts.
  for (const auto& c : cases) EXPECT_EQ(PhysicalCleanPath(c.in), c.want) << c.in;
  // Without links on the path, both forms agree.
  EXPECT_EQ(PhysicalCleanPath(r + "/plain/sub/../f"), CleanPath(r + "/plain/sub/../f"));
}

TEST(CleanPath, LexicalCleaningAndDotDotDetection) {
  struct {
    std::string in, clean;
    bool dotDot;
  } cases[] = {
      {"", ".", false},          {"/", "/", false},         {".", ".", false},
      {"./", ".", false},        {"a//b/./c/", "a/b/c", false}, {"a/b/../c", "a/c", true},
      {"../a", "../a", true},    {"/../a", "/a", true},     {"a/../..", "..", true},
      {"a/..", ".", true},       {"/..", "/", true},        {"../../x/..", "../..", true},
      {"a/..b/c", "a/..b/c", false}, {"...", "...", false}, {"a/b/..", "a", true},
  };
  // HasDotDot is true for any .. component, even one that cleaning removes as in a/b/../c, and
  // false for names like ..b or ... .
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(HasDotDot(c.in), c.dotDot) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::fileutil
