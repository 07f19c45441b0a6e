// glob and ls on real trees: expansion order, the recursive walk and its limits, the
// fallback for bare names, malformed patterns, and both listings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_tree.h"
#include "tool/builtin/glob_match.h"
#include "tool/builtin/search.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;
using testing::CallRaw;

TEST(GlobMatch, NameRules) {
  struct Case {
    std::string pattern, name;
    int want;  // 1 match, 0 no match, -1 malformed
  };
  // The cases show that "*" never crosses "/", "?" takes one whole character even when it is
  // several bytes, both "^" and "!" negate a class, a backslash escapes the next character, "**"
  // acts like "*", and an unclosed class, "[]a]", "[a-]" or a trailing backslash count as
  // malformed.
  std::vector<Case> cases = {
      {"*.go", "a.go", 1},   {"*.go", "d/a.go", 0}, {"?.go", "é.go", 1}, {"[a-c]x", "bx", 1},
      {"[^a-c]x", "bx", 0},  {"[!a]x", "!x", 1},    {"\\*x", "*x", 1},   {"\\*x", "ax", 0},
      {"a*b*c", "aXbYc", 1}, {"a/*", "a/b", 1},     {"a*", "a/b", 0},    {"[", "a", -1},
      {"a[", "b", -1},       {"[]a]", "a", -1},     {"x\\", "x", -1},    {"**", "a", 1},
      {"[a-]", "a", -1},     {"*[", "zz", -1},
  };
  for (const auto& c : cases) {
    auto m = matchName(c.pattern, c.name);
    int got = m ? (*m ? 1 : 0) : -1;
    EXPECT_EQ(got, c.want) << c.pattern << " " << c.name;
  }
  EXPECT_TRUE(matchGlobSuffix("x.go", "*.go"));
  EXPECT_TRUE(matchGlobSuffix("a/b/x.go", "*.go"));
  EXPECT_TRUE(matchGlobSuffix("a/test/x.go", "test/*.go"));
  EXPECT_FALSE(matchGlobSuffix("test/a/x.go", "test/*.go"));
}

TEST(Glob, FallbackAndPlainPatterns) {
  TempTree t;
  t.write("w/d/b.go", "");
  t.write("w/a/c.go", "");
  t.write("w/x/y/z.go", "");
  t.write("w/node_modules/n.go", "");
  t.write("w/top.txt", "");
  t.write("w/sub/top.txt", "");
  auto g = NewGlob(t.path("w"));
  auto w = t.path("w");
  // A slash-free pattern that matches nothing directly under the root is sought at any depth, with
  // results sorted and node_modules skipped.
  EXPECT_EQ(Call(*g, {{"pattern", "*.go"}}).out,
            w + "/a/c.go\n" + w + "/d/b.go\n" + w + "/x/y/z.go");
  EXPECT_EQ(Call(*g, {{"pattern", "src/*.go"}}).out, "(no matches)");
  // A direct match under the root wins, so sub/top.txt is not listed.
  EXPECT_EQ(Call(*g, {{"pattern", "top.txt"}}).out, w + "/top.txt");
  EXPECT_EQ(Call(*g, {{"pattern", "z.go"}}).out, w + "/x/y/z.go");
  // A pattern with a slash is expanded as written, so node_modules is entered here.
  EXPECT_EQ(Call(*g, {{"pattern", "*/*.go"}}).out,
            w + "/a/c.go\n" + w + "/d/b.go\n" + w + "/node_modules/n.go");
  // Directories match as well as files.
  EXPECT_EQ(Call(*g, {{"pattern", "[ad]"}}).out, w + "/a\n" + w + "/d");
}

TEST(Glob, RecursiveWalk) {
  TempTree t;
  t.write("w/.hidden/h.txt", "");
  t.write("w/vendor/v.txt", "");
  t.write("w/vendor/lib/vendor/deep.txt", "");
  t.write("w/node_modules/n.txt", "");
  t.write("w/a/test/x.go", "");
  t.write("w/test/a/x.go", "");
  t.write("w/a/b/c/x.go", "");
  t.write("w/file", "");
  auto g = NewGlob(t.path("w"));
  auto w = t.path("w");
  // "**" lists files only: hidden folders are walked, while vendor and node_modules are left out.
  EXPECT_EQ(Call(*g, {{"pattern", "**"}}).out, w + "/.hidden/h.txt\n" + w + "/a/b/c/x.go\n" + w +
                                                   "/a/test/x.go\n" + w + "/file\n" + w +
                                                   "/test/a/x.go");
  // Naming vendor as the root walks it, yet the nested vendor inside it is still skipped.
  EXPECT_EQ(Call(*g, {{"pattern", "vendor/**"}}).out, w + "/vendor/v.txt");
  EXPECT_EQ(Call(*g, {{"pattern", "**/test/*.go"}}).out, w + "/a/test/x.go");
  // The second "**" matches like "*": one element only.
  EXPECT_EQ(Call(*g, {{"pattern", "**/a/**/x.go"}}).out, w + "/a/test/x.go");
  EXPECT_EQ(Call(*g, {{"pattern", "file/**"}}).out, "(no matches)");
  auto missing = Call(*g, {{"pattern", "missing/**/*.go"}});
  // Both the error and the pattern it quotes use the absolute path.
  EXPECT_EQ(missing.err, "glob \"" + w + "/missing/**/*.go\": stat " + w +
                             "/missing: no such file or directory");
  auto bad = Call(*g, {{"pattern", "a/[x"}});
  EXPECT_EQ(bad.err, "glob \"" + w + "/a/[x\": syntax error in pattern");
  EXPECT_EQ(Call(*g, {{"pattern", ""}}).err, "pattern is required");
  EXPECT_TRUE(CallRaw(*g, "[]").err.starts_with("invalid args: "));
}

TEST(Glob, CapAtAThousand) {
  TempTree t;
  // The names f1000 to f2004 sort in creation order, so the first 1000 end at f1999; the 999
  // newlines between those lines and the one before the note make 1000.
  for (int i = 0; i < 1005; ++i) t.write("w/d/f" + std::to_string(1000 + i), "");
  auto g = NewGlob(t.path("w"));
  for (std::string p : {"**", "d/*"}) {
    auto o = Call(*g, {{"pattern", p}});
    EXPECT_TRUE(o.out.ends_with("/w/d/f1999\n... (truncated at 1000 results)")) << p;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1000) << p;
  }
}

TEST(Ls, OneDirectory) {
  TempTree t;
  t.write("w/a.txt", "123456789012");
  t.mkdir("w/sub");
  ::symlink("a.txt", t.path("w/link").c_str());
  t.mkdir("empty");
  auto ls = NewLs(t.path("w"));
  // Entries are sorted, each file followed by a tab and its size, and directories get a trailing
  // "/" and no size.
  EXPECT_EQ(CallRaw(*ls, "").out, "a.txt\t12\nlink\t5\nsub/\n");
  EXPECT_EQ(Call(*ls, {{"path", ""}}).out, "a.txt\t12\nlink\t5\nsub/\n");
  EXPECT_EQ(Call(*ls, {{"path", t.path("empty")}}).out, "(empty directory)");
  EXPECT_EQ(Call(*ls, {{"path", "a.txt"}}).err,
            "ls " + t.path("w/a.txt") + ": readdirent " + t.path("w/a.txt") + ": not a directory");
  EXPECT_EQ(
      Call(*ls, {{"path", "none"}}).err,
      "ls " + t.path("w/none") + ": open " + t.path("w/none") + ": no such file or directory");
}

TEST(Ls, Recursive) {
  TempTree t;
  t.write("w/a.txt", "abc");
  t.write("w/sub/b.txt", "");
  t.write("w/.git/HEAD", "");
  t.write("w/node_modules/m", "");
  t.write("w/vendor/v", "");
  t.mkdir("empty");
  auto ls = NewLs(t.path("w"));
  // Unlike glob, ls -R skips .git and node_modules but lists vendor.
  EXPECT_EQ(Call(*ls, {{"recursive", true}}).out,
            "a.txt\t3\nsub/\nsub/b.txt\t0\nvendor/\nvendor/v\t0\n");
  EXPECT_EQ(Call(*ls, {{"recursive", true}, {"path", t.path("empty")}}).out,
            "(empty directory tree)");
  // A file given as the root of a recursive listing yields the empty-tree text rather than an
  // error.
  EXPECT_EQ(Call(*ls, {{"recursive", true}, {"path", "a.txt"}}).out, "(empty directory tree)");
  std::string deep = "d";
  // "d" plus 52 "/d" gives 53 nested directories, deeper than the listing goes.
  for (int i = 0; i < 52; ++i) deep += "/d";
  t.write("deep/" + deep + "/f", "");
  auto o = Call(*NewLs(t.path("deep")), {{"recursive", true}});
  // 50 separators at most: the entry 51 levels down is the last one listed.
  size_t maxSep = 0;
  std::istringstream in(o.out);
  for (std::string l; std::getline(in, l);)
    maxSep = std::max<size_t>(maxSep, std::count(l.begin(), l.end(), '/'));
  EXPECT_EQ(maxSep, 51u);  // 50 separators plus the directory's trailing "/"
  // Root ignores the mode bits, so the locked case only runs for other users.
  if (::geteuid() != 0) {
    t.mkdir("w/locked");
    ::chmod(t.path("w/locked").c_str(), 0);
    // One unreadable directory fails the whole listing and no partial output is returned.
    auto locked = Call(*ls, {{"recursive", true}});
    EXPECT_EQ(locked.err,
              "ls -R " + t.path("w") + ": open " + t.path("w/locked") + ": permission denied");
    EXPECT_EQ(locked.out, "");
  }
}

}  // namespace
}  // namespace tarnwick::tool::builtin
