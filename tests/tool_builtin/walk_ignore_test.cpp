// The ignore-aware walker against the real git: for generated trees, the files a walk
// visits are exactly those git does not ignore, minus hidden names and skipped folders.
#include "tool/builtin/walk_ignore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/env.h"
#include "proc/proc.h"
#include "support/env_override.h"
#include "support/temp_tree.h"
#include "bounded_call.h"
#include "tool/builtin/gitignore.h"
#include "tool/builtin/tables.h"
#include "tool/builtin/walk.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;

// Runs git with args in dir; the standard output, or a test failure.
std::string git(const std::string& dir, std::vector<std::string> args, std::string input = "") {
  proc::Cmd c;
  c.Path = "git";
  c.Args = {"-C", dir};
  c.Args.insert(c.Args.end(), args.begin(), args.end());
  c.Stdin = input.empty() ? proc::Stdio::kNull : proc::Stdio::kPipe;
  auto st = proc::Start(c);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return "";
  if (!input.empty()) {
    EXPECT_TRUE(c.Process->WriteStdin(base::Context::Background(), input));
    c.Process->CloseStdin();
  }
  std::string out;
  auto copied =
      c.Process->CopyOutput(base::Context::Background(), [&](proc::Stream s, std::string_view d) {
        if (s == proc::Stream::kStdout) out += d;
      });
  EXPECT_TRUE(copied);
  (void)c.Process->Wait(base::Context::Background());
  return out;
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The files a walk from start visits, relative to base.
std::set<std::string> walked(const std::string& start, const std::string& base) {
  WalkIgnorer ig(start);
  std::set<std::string> out;
  walkDir(start,
          [&](const std::string& path, std::string_view name, bool isDir, const base::Error* err) {
            if (err) return WalkAction::kSkipDir;
            if (ig.skip(path, name, isDir)) return WalkAction::kSkipDir;
            if (isDir) {
              ig.enter(path);
            } else {
              out.insert(path.substr(base.size() + 1));
            }
            return WalkAction::kContinue;
          });
  return out;
}

// Every file below root except inside .git, relative to root.
std::vector<std::string> allFiles(const std::string& root) {
  std::vector<std::string> out;
  walkDir(root,
          [&](const std::string& path, std::string_view name, bool isDir, const base::Error*) {
            if (isDir && name == ".git") return WalkAction::kSkipDir;
            if (!isDir) out.push_back(path.substr(root.size() + 1));
            return WalkAction::kContinue;
          });
  return out;
}

bool hiddenOrSkippedPart(const std::string& rel) {
  size_t i = 0;
  for (;;) {
    size_t j = rel.find('/', i);
    std::string_view part = std::string_view(rel).substr(i, j == std::string::npos ? j : j - i);
    if (isHiddenName(part)) return true;
    if (j == std::string::npos) return false;
    if (isSkippedDir(part)) return true;
    i = j + 1;
  }
}

// What git says the walk from root should visit.
std::set<std::string> expectedByGit(const std::string& root) {
  auto files = allFiles(root);
  std::string input;
  for (const auto& f : files) input += f + "\n";
  auto ignoredList = splitLines(git(root, {"check-ignore", "--stdin"}, input));
  std::set<std::string> ignored(ignoredList.begin(), ignoredList.end());
  std::set<std::string> out;
  for (const auto& f : files) {
    if (!ignored.count(f) && !hiddenOrSkippedPart(f)) out.insert(f);
  }
  return out;
}

// A temporary home, XDG and git configuration for one test: git and the walker read the
// same user-level files and nothing of the machine's.
class GitHome {
 public:
  explicit GitHome(const TempTree& t)
      : env_({{"HOME", t.path("home")},
              {"XDG_CONFIG_HOME", t.path("xdg")},
              {"GIT_CONFIG_GLOBAL", std::nullopt},
              {"GIT_CONFIG_NOSYSTEM", "1"}}) {
    t.mkdir("home");
    t.mkdir("xdg");
  }
  void Set(std::string_view k, std::string_view v) { env_.Set(k, v); }

 private:
  testsupport::EnvOverride env_;
};

struct Tree {
  std::vector<std::pair<std::string, std::string>> files;  // path, content
};

void build(const TempTree& t, const std::string& repo, const Tree& tree) {
  t.mkdir(repo);
  git(t.path(repo), {"init", "-q", "."});
  for (const auto& [p, c] : tree.files) t.write(repo + "/" + p, c);
}

const Tree kRulesTree = {{
    {".gitignore",
     "*.log\n!keep.log\nbuild/\n/top.txt\ndocs/**/gen.txt\n# comment\n\n"
     "lib/**\nsp ace.txt  \n"},
    {".git/info/exclude", "secret*\n"},
    {"a.txt", "x"},
    {"a.log", "x"},
    {"keep.log", "x"},
    {"top.txt", "x"},
    {"sp ace.txt", "x"},
    {"secret.key", "x"},
    {"build/out.txt", "x"},
    {"src/build/deep.txt", "x"},
    {"src/top.txt", "x"},
    {"src/b.log", "x"},
    {"lib/inner/l.txt", "x"},
    {"src/lib/l.txt", "x"},
    {"docs/gen.txt", "x"},
    {"docs/a/b/gen.txt", "x"},
    {"docs/a/other.txt", "x"},
    {"sub/.gitignore", "*.tmp\n!keep.tmp\nout/\n/anch.txt\nd/e.txt\n**/star.txt\n"},
    {"sub/x.tmp", "x"},
    {"sub/keep.tmp", "x"},
    {"sub/a/y.tmp", "x"},
    {"sub/a/keep.tmp", "x"},
    {"sub/anch.txt", "x"},
    {"sub/a/anch.txt", "x"},
    {"sub/d/e.txt", "x"},
    {"sub/q/d/e.txt", "x"},
    {"sub/out/o.txt", "x"},
    {"sub/a/out/o.txt", "x"},
    {"sub/out.txt", "x"},
    {"sub/m/n/star.txt", "x"},
    {"sub/deep/.gitignore", "!x.tmp\n*.md\n"},
    {"sub/deep/x.tmp", "x"},
    {"sub/deep/r.md", "x"},
    {"sub/deep/k/z.tmp", "x"},
    {"other/x.tmp", "x"},
    {"other/r.md", "x"},
    {"node_modules/m.txt", "x"},
    {"vendor/v.txt", "x"},
    {".env", "x"},
    {".github/w.yml", "x"},
}};

TEST(WalkIgnorerOracle, NestedRulesMatchGit) {
  TempTree t;
  GitHome home(t);
  build(t, "w", kRulesTree);
  std::string w = t.path("w");
  auto expected = expectedByGit(w);
  EXPECT_EQ(walked(w, w), expected);
  // The walk is not vacuous: both kept and left-out files exist.
  EXPECT_TRUE(expected.count("sub/keep.tmp"));
  EXPECT_FALSE(expected.count("sub/x.tmp"));
}

TEST(WalkIgnorerOracle, StartBelowTheRootKeepsRootRules) {
  TempTree t;
  GitHome home(t);
  build(t, "w", kRulesTree);
  std::string w = t.path("w");
  auto all = expectedByGit(w);
  for (std::string start : {"sub", "sub/deep", "src", "docs/a"}) {
    std::set<std::string> want;
    for (const auto& f : all) {
      if (f.starts_with(start + "/")) want.insert(f);
    }
    EXPECT_EQ(walked(w + "/" + start, w), want) << start;
  }
}

TEST(WalkIgnorerOracle, GlobalExcludesFromGitConfigAndXdg) {
  struct Case {
    std::string name;
    std::string configFile;  // relative to the temp dir; "" for none
    std::string config;
    std::string xdgIgnore;  // content of xdg/git/ignore, "" for none
    bool globalVar;         // point GIT_CONFIG_GLOBAL at the config file
  };
  std::vector<Case> cases = {
      {"quoted tilde in GIT_CONFIG_GLOBAL", "gcg", "[core]\n\texcludesFile = \"~/gi\"\n", "", true},
      {"unquoted in home gitconfig", "home/.gitconfig",
       "[user]\nname=x\n[Core]\nEXCLUDESFILE=~/gi\n", "", false},
      {"xdg git/config", "xdg/git/config", "[core]\n excludesfile = ~/gi\n", "", false},
      {"xdg git/ignore", "", "", "*.bak\n", false},
      {"GIT_CONFIG_GLOBAL without setting keeps xdg ignore", "gcg", "[core]\n", "*.bak\n", true},
  };
  for (const auto& c : cases) {
    TempTree t;
    GitHome home(t);
    t.write("home/gi", "*.bak\n");
    if (!c.configFile.empty()) t.write(c.configFile, c.config);
    if (!c.xdgIgnore.empty()) t.write("xdg/git/ignore", c.xdgIgnore);
    if (c.globalVar) home.Set("GIT_CONFIG_GLOBAL", t.path(c.configFile));
    build(t, "w", {{{"a.bak", "x"}, {"d/b.bak", "x"}, {"c.txt", "x"}}});
    std::string w = t.path("w");
    auto expected = expectedByGit(w);
    EXPECT_EQ(walked(w, w), expected) << c.name;
    EXPECT_EQ(expected, std::set<std::string>{"c.txt"}) << c.name;
  }
}

TEST(WalkIgnorer, HiddenOrIgnoredStartIsNotFiltered) {
  TempTree t;
  build(t, "w",
        {{{".gitignore", "build/\n*.o\n"},
          {".github/.hidden", "x"},
          {".github/node_modules/m.txt", "x"},
          {".github/a.o", "x"},
          {"build/.env", "x"},
          {"build/x.o", "x"},
          {"build/vendor/v.txt", "x"}}});
  std::string w = t.path("w");
  EXPECT_EQ(walked(w + "/.github", w), (std::set<std::string>{".github/.hidden", ".github/a.o",
                                                              ".github/node_modules/m.txt"}));
  EXPECT_EQ(walked(w + "/build", w),
            (std::set<std::string>{"build/.env", "build/vendor/v.txt", "build/x.o"}));
  EXPECT_TRUE(WalkIgnorer(w + "/build").disabled());
  EXPECT_FALSE(WalkIgnorer(w).disabled());
}

TEST(WalkIgnorer, GitFileMarksTheRootAndNoRepoMeansNoRules) {
  TempTree t;
  t.write("wt/.git", "gitdir: /elsewhere\n");
  t.write("wt/.gitignore", "*.log\n");
  t.write("wt/a.log", "x");
  t.write("wt/a.txt", "x");
  t.write("plain/.gitignore", "*.log\n");
  t.write("plain/a.log", "x");
  t.write("plain/.env", "x");
  t.write("plain/node_modules/m.txt", "x");
  t.write("plain/d/.gitignore", "*.txt\n");
  t.write("plain/d/b.txt", "x");
  EXPECT_EQ(findRepoRoot(t.path("wt/a.txt")), t.path("wt"));
  EXPECT_EQ(walked(t.path("wt"), t.root()), std::set<std::string>{"wt/a.txt"});
  if (findRepoRoot(t.root()).empty()) {  // the temp dir itself lies outside any repository
    EXPECT_EQ(walked(t.path("plain"), t.root()),
              (std::set<std::string>{"plain/a.log", "plain/d/b.txt"}));
  }
}

TEST(WalkIgnorer, ReanchorPatternTable) {
  struct Case {
    std::string line, dir, want;
  };
  std::vector<Case> cases = {
      {"*.log", "sub/dir", "/sub/dir/**/*.log"},
      {"/build", "sub/dir", "/sub/dir/build"},
      {"docs/out", "sub/dir", "/sub/dir/docs/out"},
      {"out/", "sub/dir", "/sub/dir/**/out/"},
      {"!keep.log", "sub/dir", "!/sub/dir/**/keep.log"},
      {"\\#x", "sub", "/sub/**/#x"},
      {"*.log", "", "*.log"},
      {"a/b", ".", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(reanchorPattern(c.line, c.dir), c.want) << c.line;
  EXPECT_EQ(reanchorLines({"# c", "", "  ", "a.txt \t\r", "!b"}, "s"),
            (std::vector<std::string>{"/s/**/a.txt", "!/s/**/b"}));
}

TEST(WalkIgnorer, PathHelpers) {
  EXPECT_FALSE(isHiddenName("."));
  EXPECT_FALSE(isHiddenName(".."));
  EXPECT_TRUE(isHiddenName(".a"));
  EXPECT_TRUE(isHiddenName("..."));
  EXPECT_TRUE(underDir("/a/b", "/a"));
  EXPECT_TRUE(underDir("/a", "/a"));
  EXPECT_FALSE(underDir("/ab", "/a"));
  EXPECT_EQ(relSlash("/a", "/a/b/c"), "b/c");
  EXPECT_EQ(relSlash("/a/x", "/a/b"), "../b");
  EXPECT_EQ(relSlash("/a", "/a"), ".");
  EXPECT_EQ(relSlash("", "/a"), "");
  EXPECT_EQ(ancestorsBetween("/r", "/r/a/b"), (std::vector<std::string>{"/r/a", "/r/a/b"}));
  EXPECT_TRUE(ancestorsBetween("/r", "/r").empty());
}

TEST(WalkIgnorer, GitConfigPathsAndHome) {
  TempTree t;
  {
    testsupport::EnvOverride env(
        {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}, {"GIT_CONFIG_GLOBAL", "/g"}});
    EXPECT_EQ(gitConfigPaths(), std::vector<std::string>{"/g"});
    EXPECT_EQ(expandHome("~"), "/h");
    EXPECT_EQ(expandHome("~//a"), "/h/a");
    EXPECT_EQ(expandHome("~user/a"), "~user/a");
  }
  {
    testsupport::EnvOverride env(
        {{"HOME", "/h"}, {"XDG_CONFIG_HOME", std::nullopt}, {"GIT_CONFIG_GLOBAL", std::nullopt}});
    EXPECT_EQ(gitConfigPaths(),
              (std::vector<std::string>{"/h/.config/git/config", "/h/.gitconfig"}));
  }
  {
    // The first file naming an excludes file decides.
    t.write("h/.gitconfig", "[core]\nexcludesfile = /from-home\n");
    t.write("x/git/config", "[core]\nexcludesfile = /from-xdg\n");
    testsupport::EnvOverride env({{"HOME", t.path("h")},
                                  {"XDG_CONFIG_HOME", t.path("x")},
                                  {"GIT_CONFIG_GLOBAL", std::nullopt}});
    EXPECT_EQ(gitConfigExcludesFile(), "/from-xdg");
  }
  t.write("c1", "[core]\n  excludesFile = \"/q\"\n");
  t.write("c2", "[core \"sub\"]\nexcludesfile=/a\n[other]\nexcludesfile=/b\n");
  t.write("c3", "; c\n[core]\nexcludesfilex = /no\nExcludesFile=/yes\nexcludesfile=/later\n");
  EXPECT_EQ(scanGitConfigExcludes(t.path("c1")), "/q");
  EXPECT_EQ(scanGitConfigExcludes(t.path("c2")), "/a");
  EXPECT_EQ(scanGitConfigExcludes(t.path("c3")), "/yes");
  EXPECT_EQ(scanGitConfigExcludes(t.path("missing")), "");
}

TEST(GitIgnoreMatcher, Rules) {
  GitIgnore gi({"*.log", "!keep.log", "/only-root", "dir/", "a/**/b", "x/**", "[ab]?.c", "\\!lit"});
  struct Case {
    std::string path;
    bool want;
  };
  std::vector<Case> cases = {
      {"a.log", true},     {"d/e/a.log", true},    {"keep.log", false}, {"d/keep.log", false},
      {"only-root", true}, {"s/only-root", false}, {"dir/", true},      {"dir", false},
      {"s/dir/", true},    {"s/dir/f", true},      {"a/b", true},       {"a/q/r/b", true},
      {"ab", false},       {"x/y/z", true},        {"x", false},        {"aq.c", true},
      {"a/q.c", false},    {"!lit", true},         {"lit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gi.Match(c.path), c.want) << c.path;
}

// Inputs on which a backtracking matcher takes exponential (or high-polynomial) time: each
// must end, with the right answer.
TEST(GitIgnoreMatcher, HostileGlobsEndWithTheRightAnswer) {
  std::string as(50, 'a');
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  struct Case {
    std::string pattern, text;
    bool want;
  };
  std::vector<Case> cases = {
      {"*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*b", as + "b", true},
      {"*a*a*a*a*a*a*a*b", std::string(40, 'a'), false},
      {"*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*b", std::string(200, 'x'), false},
      {"*[ab]*[ab]*[ab]*[ab]*[ab]*[ab]*[ab]*[ab]*c", std::string(120, 'b'), false},
      {"**/**/**/**/b", deep + "c", false},
      {"**/**/**/**/b", deep + "b", true},
      {"**/d/**/d/**/d/**/d/**/b", deep + "c", false},
      {"**/d/**/d/**/d/**/d/**/b", deep + "b", true},
      {"d/**/**/**/**", deep + "x", true},
      {"**/*a*a*a*a*a*a*b/**", deep + as + "/x", false},
      {"**/*a*a*a*a*a*a*b/**", deep + as + "b/x", true},
  };
  for (const auto& c : cases) {
    auto got = testing::FinishesInTime([&] { return wildMatch(c.pattern, c.text); });
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " against " << c.text.size() << " bytes";
  }
  // The same lines in an ignore file, over a deep path: each ancestor is judged too.
  GitIgnore gi({"*a*a*a*a*a*a*a*a*b", "**/**/**/**/b/", "!**/**/**/**/keep"});
  auto judged = testing::FinishesInTime([&] {
    return std::vector<bool>{gi.Match(deep + as), gi.Match(deep + as + "b"),
                             gi.Match(deep + "b/"), gi.Match(deep + "b"), gi.Match(deep + "keep")};
  });
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(*judged, (std::vector<bool>{false, true, true, false, false}));
}

// Wildcard forms that a rewrite of the matcher could get wrong: stars never cross "/",
// "**" spans whole elements only when it is a whole element, escapes and classes.
TEST(GitIgnoreMatcher, WildcardTable) {
  struct Case {
    std::string pattern, text;
    bool want;
  };
  std::vector<Case> cases = {
      {"*", "", true},          {"*", "a/b", false},         {"a*b", "a/b", false},
      {"**", "a/b/c", true},    {"**", "", true},            {"a/**", "a", false},
      {"a/**", "a/", true},     {"a/**", "a/b/c", true},     {"**/b", "b", true},
      {"**/b", "a/c/b", true},  {"a/**/b", "a/b", true},     {"a/**/b", "ab", false},
      {"a**b", "a/b", false},   {"a**b", "axxb", true},      {"**b", "x/b", false},
      {"a/***/b", "a/x/y/b", true}, {"a/**/", "a/x/", true}, {"a/**/", "a/x", false},
      {"?", "/", false},        {"[/]", "/", false},         {"a[/]b", "a[/]b", false},
      {"[!a]", "b", true},      {"[^a]", "a", false},        {"[a-c]x", "bx", true},
      {"[", "[", true},         {"a\\*", "a*", true},       {"a\\*", "ab", false},
      {"\\", "\\", true},     {"a\\/b", "a/b", true},    {"**\\/b", "x/b", true},
      {"**\\/b", "x/y/b", false}, {"a//b", "a//b", true},    {"a/*/b", "a//b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildMatch(c.pattern, c.text), c.want) << c.pattern << " against " << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::tool::builtin
