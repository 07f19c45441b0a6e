/*
 * Tests the path helpers that keep writes inside workspace roots. resolveIn joins paths lexically,
 * within checks containment by path, and realPath and realRoots resolve symlinks in paths that
 * exist only in part. confine decides whether a target is allowed and words the refusal. The
 * symlink cases use real links in a temporary tree. The name tables for skipped directories and
 * evidence kinds are checked at the end.
 */
#include "tool/builtin/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_tree.h"
#include "tool/builtin/tables.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;

// Builds the exact refusal text for a target and a comma-separated list of roots; the target is
// inserted as given, so a caller with special characters passes it already escaped.
std::string outside(const std::string& target, const std::string& roots) {
  return "path \"" + target + "\" is outside the workspace (writes are confined to " + roots +
         "); write inside it, or widen [sandbox] workspace_root / allow_write in tarnwick.toml";
}

// resolveIn joins path onto workDir and tidies it lexically. An absolute path ignores workDir, an
// empty path gives workDir, and an empty workDir leaves a relative path relative; "../up" from /w
// gives /up.
TEST(ResolveInTest, Table) {
  struct Case {
    std::string workDir, path, want;
  } cases[] = {
      {"", "rel/a.txt", "rel/a.txt"},
      {"", "", ""},
      {"/w", ".", "/w"},
      {"/w", "", "/w"},
      {"/w", "/other/x", "/other/x"},
      {"/w", "sub//a/../b.txt", "/w/sub/b.txt"},
      {"/w", "../up", "/up"},
      {"/w/", "./x", "/w/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveIn(c.workDir, c.path), c.want) << c.workDir << " + " << c.path;
  }
}

// Containment works on whole path parts and is case-sensitive: "/w/..x" is inside, "/wx" and
// "/W/a" are not, a target that climbs out with ".." is outside, and a relative target is never
// inside.
TEST(WithinTest, Table) {
  struct Case {
    std::string root, target;
    bool want;
  } cases[] = {
      {"/w", "/w", true},        {"/w", "/w/a/b", true},   {"/w", "/w/..x", true},
      {"/w", "/w/../y", false},  {"/w", "/y", false},      {"/w", "/wx", false},
      {"/w", "/W/a", false},     {"/", "/anything", true}, {"/w/", "/w/a", true},
      {"/w", "relative", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(within(c.root, c.target), c.want) << c.root << " " << c.target;
}

TEST(RealPathTest, ResolvesTheExistingPrefixAndKeepsTheTail) {
  TempTree t;
  t.mkdir("real/dir");
  ASSERT_EQ(::symlink(t.path("real").c_str(), t.path("link").c_str()), 0);
  // Only link and dir exist; the missing tail new/deep.txt is appended to the resolved prefix.
  EXPECT_EQ(realPath(t.path("link/dir/new/deep.txt")).value(), t.path("real/dir/new/deep.txt"));
  // "." and ".." in the path are settled along with the link.
  EXPECT_EQ(realPath(t.path("link/./dir/../dir")).value(), t.path("real/dir"));
  EXPECT_EQ(realPath("/").value(), "/");
  // A dangling link counts by where it points.
  ASSERT_EQ(::symlink("real/later/file.txt", t.path("dangling").c_str()), 0);
  // The link's relative target is taken from the link's own directory, though the file it names
  // does not exist.
  EXPECT_EQ(realPath(t.path("dangling")).value(), t.path("real/later/file.txt"));
  // Relative paths are taken against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Compared with realPath(cwd) because the working directory may itself lie behind a link.
  EXPECT_EQ(realPath("no-such-entry-here/x").value(),
            realPath(cwd).value() + "/no-such-entry-here/x");
}

TEST(RealRootsTest, KeepsOrderAndResolvesLinks) {
  TempTree t;
  t.mkdir("a");
  ASSERT_EQ(::symlink(t.path("a").c_str(), t.path("b").c_str()), 0);
  // Links are resolved, a missing root is kept as given, and the order and duplicates are kept.
  EXPECT_EQ(realRoots({t.path("b"), t.path("missing"), t.path("a")}),
            (std::vector<std::string>{t.path("a"), t.path("missing"), t.path("a")}));
  EXPECT_TRUE(realRoots({}).empty());
}

TEST(ConfineTest, Table) {
  TempTree t;
  std::string w = t.mkdir("w");
  std::string out = t.mkdir("outside");
  // escape points out of w, dangling points out through a relative target that does not exist,
  // wlink points to w from outside, and inlink points to w/inner before that directory exists.
  ASSERT_EQ(::symlink(out.c_str(), t.path("w/escape").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/new.txt", t.path("w/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(w.c_str(), t.path("wlink").c_str()), 0);
  ASSERT_EQ(::symlink(t.path("w/inner").c_str(), t.path("w/inlink").c_str()), 0);
  // Created after inlink, so the link starts out dangling but resolves by the time confine runs.
  t.mkdir("w/inner");
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::string target;
    std::string err;  // empty: allowed
  } cases[] = {
      {"the root itself", {w}, w, ""},
      {"a file not yet there, deep", {w}, w + "/new/deep/file", ""},
      {"a name beginning with ..", {w}, w + "/..x", ""},
      {"climbing out", {w}, w + "/../y", outside(w + "/../y", w)},
      {"another tree", {w}, "/etc/passwd", outside("/etc/passwd", w)},
      {"a link inside pointing out", {w}, w + "/escape/x.txt", outside(w + "/escape/x.txt", w)},
      {"a dangling link pointing out", {w}, w + "/dangling", outside(w + "/dangling", w)},
      {"a link inside pointing inside", {w}, w + "/inlink/x", ""},
      {"a root that is a link, target given by the link", realRoots({t.path("wlink")}),
       t.path("wlink/a.txt"), ""},
      {"a root that is a link, target given directly", realRoots({t.path("wlink")}), w + "/a.txt",
       ""},
      {"several roots, second matches", {w, out}, out + "/f", ""},
      {"several roots named in the message",
       {w, t.path("w/inner")},
       out + "/f",
       outside(out + "/f", w + ", " + t.path("w/inner"))},
      {"no roots", {}, "/anywhere/at/all", ""},
  };
  for (const auto& c : cases) {
    // An allowed target gives a true status; a refused one carries the refusal message.
    auto st = confine(c.roots, c.target);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

TEST(ConfineTest, QuotesTheTargetAsGo) {
  // The quotes and line feed in the target are escaped as backslash sequences in the message.
  auto st = confine({"/w"}, "/x/\"q\"\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), outside(R"(/x/\"q\"\n)", "/w"));
}

TEST(TablesTest, SkippedDirsAndEvidenceKinds) {
  for (auto name : {".git", ".svn", ".hg", ".jj", "node_modules", "vendor", ".venv", "__pycache__",
                    ".mypy_cache", ".pytest_cache"}) {
    // isSkippedDir matches exact names from a ten-entry table, so case variants and similar names
    // are not skipped.
    EXPECT_TRUE(isSkippedDir(name)) << name;
  }
  EXPECT_EQ(kSkippedDirs.size(), 10u);
  for (auto name : {".GIT", "Vendor", "src", ".github", ""})
    EXPECT_FALSE(isSkippedDir(name)) << name;
  // Evidence kinds also match exactly, so "Diff" is rejected.
  for (auto kind : {"verification", "diff", "files", "manual"}) EXPECT_TRUE(isEvidenceKind(kind));
  EXPECT_FALSE(isEvidenceKind("Diff"));
  EXPECT_FALSE(isEvidenceKind("tests"));
}

}  // namespace
}  // namespace tarnwick::tool::builtin
