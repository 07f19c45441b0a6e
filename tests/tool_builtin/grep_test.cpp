// grep with both engines on real trees: the walker's filters, the match limit, encodings,
// special files, ripgrep's exact arguments and error texts, and the engine choice.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "proc/proc.h"
#include "support/env_override.h"
#include "support/fifo_writer_guard.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "tool/builtin/search.h"
#include "bounded_call.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;

std::vector<std::string> sortedLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// The tree: a repository whose ignore rules leave out build/, sub/*.tmp except keep.tmp,
// with hidden and skipped entries holding the needle too.
void needleTree(const TempTree& t) {
  t.write("w/.git/HEAD", "ref: refs/heads/main\n");
  t.write("w/.gitignore", "build/\n");
  t.write("w/sub/.gitignore", "*.tmp\n!keep.tmp\n");
  for (std::string f : {"a.txt", "build/b.txt", "sub/x.tmp", "sub/keep.tmp", "sub/a/y.tmp",
                        "other/z.tmp", ".env", "node_modules/m.txt"}) {
    t.write("w/" + f, "needle\n");
  }
}

TEST(Grep, BuiltinEngineHonoursTheWalker) {
  TempTree t;
  needleTree(t);
  std::string w = t.path("w");
  auto g = NewGrep();
  auto o = Call(*g, {{"pattern", "needle"}, {"path", w}});
  ASSERT_TRUE(o.ok()) << o.err;
  EXPECT_EQ(o.out,
            w + "/a.txt:1:needle\n" + w + "/other/z.tmp:1:needle\n" + w + "/sub/keep.tmp:1:needle");
}

TEST(Grep, RipgrepGivesTheSameLines) {
  TempTree t;
  needleTree(t);
  std::string w = t.path("w");
  auto builtin = Call(*NewGrep(), {{"pattern", "needle"}, {"path", w}});
  auto rg = Call(*NewGrep("", "rg"), {{"pattern", "needle"}, {"path", w}});
  ASSERT_TRUE(rg.ok()) << rg.err;
  // ripgrep has no skipped-folder list of its own: node_modules is searched there.
  auto want = sortedLines(builtin.out + "\n" + w + "/node_modules/m.txt:1:needle");
  EXPECT_EQ(sortedLines(rg.out), want);
}

TEST(Grep, MatchLimitBothEngines) {
  for (int n : {199, 200, 250}) {
    TempTree t;
    std::string body;
    for (int i = 0; i < n; ++i) body += "needle " + std::to_string(i) + "\n";
    t.write("w/a.txt", body);
    std::string w = t.path("w");
    for (std::string rg : {"", "rg"}) {
      auto o = Call(*NewGrep("", rg), {{"pattern", "needle"}, {"path", w}});
      ASSERT_TRUE(o.ok()) << o.err;
      auto lines = sortedLines(o.out);
      bool note = o.out.ends_with("\n... (truncated at 200 matches)");
      EXPECT_EQ(note, n >= 200) << n << " " << rg;
      // 200 match lines and the note; or every line when under the limit.
      EXPECT_EQ(lines.size(), n >= 200 ? 201u : static_cast<size_t>(n)) << n << " " << rg;
    }
  }
}

// The built-in engine judges files on several threads: its lines still come in walk
// order, and the match limit keeps the first 200 of that order, for a plain pattern and
// for an expression alike.
TEST(Grep, BuiltinEngineKeepsWalkOrderOverManyFiles) {
  TempTree t;
  std::vector<std::string> want;
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 50; ++f) {
      std::string rel = fmt::format("w/d{:02}/f{:03}.txt", d, f);
      int k = d * 50 + f;
      if (k % 3 != 0) {
        t.write(rel, "nothing here\n");
        continue;
      }
      t.write(rel, fmt::format("x\nneedle {}\nneedle {} b\n", k, k));
      want.push_back(fmt::format("{}:2:needle {}", t.path(rel), k));
      want.push_back(fmt::format("{}:3:needle {} b", t.path(rel), k));
    }
  }
  std::string first200;
  for (size_t i = 0; i < 200; ++i) first200 += want[i] + "\n";
  first200 += "... (truncated at 200 matches)";
  for (std::string pattern : {"needle", "need+le"}) {
    auto all = Call(*NewGrep(), {{"pattern", pattern}, {"path", t.path("w")}});
    EXPECT_EQ(all.out, first200) << pattern;
    auto one = Call(*NewGrep(), {{"pattern", pattern + " 498"}, {"path", t.path("w")}});
    EXPECT_EQ(one.out, want[332] + "\n" + want[333]) << pattern;
  }
}

TEST(Grep, EncodingsNulAndLineEnds) {
  TempTree t;
  auto utf16le = [](std::string_view s, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : "";
    for (char c : s) {
      out += c;
      out += '\0';
    }
    return out;
  };
  t.write("bom16.txt", utf16le("one\nneedle two\n", true));
  t.write("nobom16.txt", utf16le("one\nneedle two\n", false));
  std::string nul;
  // The zero byte lies past the 8 KiB head, which alone decides whether a file is text.
  for (int i = 1; i <= 12; ++i) {
    nul += i == 10 ? std::string("needle\0x\n", 9) : "needle " + std::string(1000, 'x') + "\n";
  }
  t.write("nul.txt", nul);
  t.write("crlf.txt", "needle a\r\nb\r\n");
  t.write("bom8.txt", "\xEF\xBB\xBFneedle\nneedle\n");
  t.write("gb.txt", "\xC4\xE3\xBA\xC3 needle\n");  // "你好" in GB18030
  t.write("bad.txt", "needle \xFF\xFE\x80 here\n");
  auto g = NewGrep();
  auto run = [&](std::string file, std::string pattern = "needle") {
    return Call(*g, {{"pattern", pattern}, {"path", t.path(file)}});
  };
  EXPECT_EQ(run("bom16.txt").out, t.path("bom16.txt") + ":2:needle two");
  EXPECT_EQ(run("nobom16.txt").out, "(no matches)");
  auto n = sortedLines(run("nul.txt").out);
  EXPECT_EQ(n.size(), 9u);
  EXPECT_TRUE(n.back().starts_with(t.path("nul.txt") + ":9:needle x")) << n.back().substr(0, 80);
  EXPECT_EQ(run("crlf.txt").out, t.path("crlf.txt") + ":1:needle a");
  EXPECT_EQ(run("bom8.txt", "^needle").out, t.path("bom8.txt") + ":2:needle");
  EXPECT_EQ(run("gb.txt", "你好").out, t.path("gb.txt") + ":1:你好 needle");
  // Bytes that are not UTF-8 come out replaced, so the result is always valid text.
  EXPECT_EQ(run("bad.txt").out, t.path("bad.txt") + ":1:needle \uFFFD\uFFFD\uFFFD here");
}

TEST(Grep, LongLineEndsTheFileOnly) {
  TempTree t;
  t.write("w/a.txt", "needle 1\n" + std::string(1 << 20, 'x') + "\nneedle 3\n");
  t.write("w/b.txt", "needle b\n");
  auto o = Call(*NewGrep(), {{"pattern", "needle"}, {"path", t.path("w")}});
  EXPECT_EQ(o.out, t.path("w/a.txt") + ":1:needle 1\n" + t.path("w/b.txt") + ":1:needle b");
}

TEST(Grep, SpecialFilesArePassedOverAtOnce) {
  TempTree t;
  t.write("w/a.txt", "needle\n");
  ASSERT_EQ(::mkfifo(t.path("w/fifo").c_str(), 0644), 0);
  auto g = NewGrep();
  auto tree = tarnwick::testing::CallBesideFifo(t.path("w/fifo"), [&] {
    return Call(*g, {{"pattern", "needle"}, {"path", t.path("w")}});
  });
  EXPECT_EQ(tree.out, t.path("w/a.txt") + ":1:needle");
  auto rg = Call(*NewGrep("", "rg"), {{"pattern", "needle"}, {"path", t.path("w")}});
  EXPECT_EQ(rg.out, t.path("w/a.txt") + ":1:needle");
}

// A search path that is neither a regular file nor a directory is refused at once by both
// engines: ripgrep would block opening a FIFO and read a device without end.
TEST(Grep, SpecialSearchPathsAreRefused) {
  TempTree t;
  ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0644), 0);
  for (std::string rg : {"", "rg"}) {
    for (std::string path : {t.path("fifo"), std::string("/dev/zero")}) {
      auto o = tarnwick::testing::CallBesideFifo(t.path("fifo"), [&] {
        return Call(*NewGrep("", rg), {{"pattern", "needle"}, {"path", path}});
      });
      EXPECT_FALSE(o.ok()) << rg << " " << path;
      EXPECT_EQ(o.err, "grep " + path + ": not a regular file or directory; not searched")
          << rg << " " << path;
    }
  }
}

// Keeps the calling thread, and so every thread and child process it starts, on one of
// the processors it may use, while it lives: ripgrep sizes its thread count by that, so a
// test on a many-core machine sees what a one-core machine gives.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
      ADD_FAILURE() << "sched_getaffinity: " << std::strerror(errno);
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    set_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    if (!set_) ADD_FAILURE() << "sched_setaffinity: " << std::strerror(errno);
  }
  ~OneProcessor() {
    if (set_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t saved_;
  bool set_ = false;
};

// ripgrep opens the ignore files it meets without O_NONBLOCK: a FIFO there must end the
// search with a clear error, never block it. Ignore files ripgrep never reaches change
// nothing, on a one-core machine too: hidden and ignored folders, the repository folder
// itself, and repositories whose root is such a folder.
TEST(Grep, RipgrepNeverWaitsOnSpecialIgnoreFiles) {
  struct Case {
    std::string fifo;     // below the tree, made a FIFO
    std::string search;   // the search path below the tree
    bool refused;
  };
  std::vector<Case> cases = {
      {"w/sub/.gitignore", "w", true},
      {"w/.ignore", "w", true},
      {"w/sub/deep/.rgignore", "w", true},
      {"w/.git/info/exclude", "w", true},
      {"w/.gitignore", "w/sub", true},  // an ancestor's rules are read too
      {"w/nested/.git/info/exclude", "w", true},
      {"w/node_modules/.gitignore", "w", true},
      {"w/.hidden/.gitignore", "w", false},
      {"w/.hidden/.rgignore", "w", false},
      {"w/.hidden/.git/info/exclude", "w", false},
      {"w/build/.gitignore", "w", false},
      {"w/build/.ignore", "w", false},
      {"w/build/.git/info/exclude", "w", false},
      {"w/.git/.gitignore", "w", false},
  };
  // A search left waiting on a FIFO fails at this limit rather than the default one.
  constexpr auto kLimit = std::chrono::seconds(20);
  OneProcessor pinned;
  for (const auto& c : cases) {
    TempTree t;
    t.write("w/.git/HEAD", "ref: refs/heads/main\n");
    t.write("w/nested/.git/HEAD", "ref: refs/heads/main\n");
    t.write("w/nested/.git/info/keep", "");
    t.write("w/.git/info/keep", "");
    if (c.fifo != "w/.gitignore") t.write("w/.gitignore", "build/\n");
    t.write("w/sub/deep/a.txt", "needle\n");
    t.write("w/sub/deep/.keep", "");
    t.mkdir("w/node_modules");
    t.mkdir("w/.hidden");
    t.mkdir("w/build");
    t.mkdir(std::filesystem::path(c.fifo).parent_path().string());
    ASSERT_EQ(::mkfifo(t.path(c.fifo).c_str(), 0644), 0) << c.fifo;
    auto o = tarnwick::testing::CallBesideFifo(t.path(c.fifo), [&] {
      return Call(*NewGrep("", "rg", kLimit), {{"pattern", "needle"}, {"path", t.path(c.search)}});
    });
    if (c.refused) {
      EXPECT_EQ(o.err, "ripgrep: the ignore file " + t.path(c.fifo) +
                           " is not a regular file; ripgrep would wait on it for good")
          << c.fifo;
    } else {
      EXPECT_EQ(o.out, t.path("w/sub/deep/a.txt") + ":1:needle") << c.fifo << ": " << o.err;
    }
  }
}

// a{1000}{1000} makes ripgrep build a huge automaton for many seconds and gigabytes unless
// its size limits are set: with them it is refused at once with ripgrep's own words. The
// built-in engine's expression library refuses it too.
TEST(Grep, AHugePatternIsRefusedAtOnce) {
  TempTree t;
  t.write("w/long.txt", std::string(100 * 1024, 'a') + "\n");
  struct Case {
    std::string rg, prefix, part;
  };
  std::vector<Case> cases = {{"rg", "ripgrep: ", "size limit"}, {"", "invalid pattern: ", "{1000}"}};
  for (const auto& c : cases) {
    auto o = testing::FinishesInTime([&] {
      return Call(*NewGrep("", c.rg), {{"pattern", "a{1000}{1000}"}, {"path", t.path("w")}});
    });
    ASSERT_TRUE(o.has_value()) << c.rg;
    EXPECT_TRUE(o->err.starts_with(c.prefix)) << o->err;
    EXPECT_NE(o->err.find(c.part), std::string::npos) << o->err;
  }
}

// A search past its time limit ends with an error, and ripgrep's whole process group goes
// with it, a background child holding the output pipe included.
TEST(Grep, SearchesEndAtTheTimeLimit) {
  TempTree t;
  t.write("w/a.txt", "needle\n");
  std::string fake =
      t.write("rg", "#!/bin/sh\nsleep 1000 &\necho $! > \"$0.child\"\necho $$ > \"$0.pid\"\n"
                    "exec sleep 1000\n");
  ::chmod(fake.c_str(), 0755);
  auto o = testing::FinishesInTime([&] {
    // Room for a loaded machine to run the script up to its pid files first.
    return Call(*NewGrep("", fake, std::chrono::seconds(3)),
                {{"pattern", "needle"}, {"path", t.path("w")}});
  });
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->err,
            "ripgrep: the search did not end within 3s; search a smaller path or use a "
            "simpler pattern");
  for (std::string f : {fake + ".child", fake + ".pid"}) {
    int pid = std::atoi(TempTree::read(f).c_str());
    ASSERT_GT(pid, 0) << f;
    EXPECT_TRUE(tarnwick::testing::Eventually([&] { return tarnwick::testing::ProcessGone(pid); }))
        << f;
  }
  auto builtin = Call(*NewGrep("", "", std::chrono::nanoseconds(0)),
                      {{"pattern", "needle"}, {"path", t.path("w")}});
  EXPECT_EQ(builtin.err,
            "grep: the search did not end within 0s; search a smaller path or use a simpler "
            "pattern");
}

TEST(Grep, NamedFileSkipsNoFilterAndRelativePaths) {
  TempTree t;
  needleTree(t);
  auto g = NewGrep(t.path("w"));
  EXPECT_EQ(Call(*g, {{"pattern", "needle"}, {"path", ".env"}}).out,
            t.path("w/.env") + ":1:needle");
  EXPECT_EQ(Call(*g, {{"pattern", "needle"}, {"path", "node_modules/m.txt"}}).out,
            t.path("w/node_modules/m.txt") + ":1:needle");
  EXPECT_EQ(Call(*g, {{"pattern", "needle"}, {"path", "other"}}).out,
            t.path("w/other/z.tmp") + ":1:needle");
}

TEST(Grep, Errors) {
  TempTree t;
  t.write("a.txt", "x\n");
  auto builtin = NewGrep();
  auto rg = NewGrep("", "rg");
  struct Case {
    std::shared_ptr<Tool> tool;
    std::string args;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {builtin, R"({"pattern": "("})", "invalid pattern: "},
      {rg, R"({"pattern": "("})", "ripgrep: regex parse error"},
      {builtin, R"({"pattern": ""})", "pattern is required"},
      {builtin, R"({"pattern": 3})", "invalid args: "},
      {builtin, R"({"pattern": "x", "path": ")" + t.path("none") + R"("})",
       "grep " + t.path("none") + ": stat " + t.path("none") + ": no such file or directory"},
      {rg, R"({"pattern": "x", "path": ")" + t.path("none") + R"("})",
       "ripgrep: " + t.path("none")},
      {NewGrep("", t.path("no-rg")), R"({"pattern": "x"})", "ripgrep: "},
  };
  for (const auto& c : cases) {
    auto o = testing::CallRaw(*c.tool, c.args);
    EXPECT_TRUE(o.err.starts_with(c.prefix)) << c.args << " -> " << o.err;
  }
}

TEST(Grep, FakeRipgrepSeesTheExactArguments) {
  TempTree t;
  std::string fake =
      t.write("rg",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
              "printf 'f\\0%s\\n' '1:x'\n");
  ::chmod(fake.c_str(), 0755);
  // On one processor ripgrep is still given two threads, never its one-thread walker.
  OneProcessor pinned;
  auto o = Call(*NewGrep(t.root(), fake), {{"pattern", "-e x"}, {"path", "sub"}});
  EXPECT_EQ(o.out, "f:1:x");
  EXPECT_EQ(TempTree::read(fake + ".args"),
            "--no-heading\n--line-number\n--with-filename\n--null\n--color\nnever\n--regex-size-limit\n10M\n"
            "--dfa-size-limit\n10M\n--threads\n2\n--sort\nnone\n--regexp\n-e x\n--\n" +
                t.path("sub") + "\n");
}

TEST(Grep, RipgrepIsKilledAfterTheLimit) {
  TempTree t;
  // A fake ripgrep that would print forever: the call returns once 200 lines came.
  std::string fake =
      t.write("rg", "#!/bin/sh\ni=0\nwhile :; do i=$((i+1)); echo \"f:$i:x\"; done\n");
  ::chmod(fake.c_str(), 0755);
  auto o = Call(*NewGrep("", fake), {{"pattern", "x"}});
  EXPECT_TRUE(o.out.starts_with("f:1:x\nf:2:x\n"));
  EXPECT_TRUE(o.out.ends_with("f:200:x\n... (truncated at 200 matches)"))
      << o.out.substr(o.out.size() - 80);
}

TEST(ResolveSearch, Table) {
  TempTree t;
  std::string fake = t.write("bin/rg", "#!/bin/sh\n");
  ::chmod(fake.c_str(), 0755);
  testsupport::EnvOverride env({{"PATH", t.path("bin")}});
  const std::string kWarn =
      "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native "
      "search engine\n";
  struct Case {
    std::string engine, rgPath, want, warn;
  };
  std::vector<Case> cases = {
      {"", "", fake, ""},
      {" RG ", "", fake, ""},
      {"rg", t.path("missing"), "", kWarn},
      {"rg", t.path("bin"), "", kWarn},  // a directory is not the program
      {"native", fake, "", ""},
      {"auto", t.path("missing"), "", ""},
      {"other", fake, fake, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream warn;
    EXPECT_EQ(ResolveSearch(c.engine, c.rgPath, &warn), c.want) << c.engine << " " << c.rgPath;
    EXPECT_EQ(warn.str(), c.warn) << c.engine << " " << c.rgPath;
  }
  testsupport::EnvOverride noPath({{"PATH", t.path("nothing")}});
  std::ostringstream warn;
  EXPECT_EQ(ResolveSearch("rg", "", &warn), "");
  EXPECT_EQ(warn.str(), kWarn);
  EXPECT_EQ(ResolveSearch("rg", "", nullptr), "");
}

TEST(Grep, CancelledContextStopsRipgrep) {
  TempTree t;
  std::string fake = t.write("rg", "#!/bin/sh\nexec sleep 1000\n");
  ::chmod(fake.c_str(), 0755);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = NewGrep("", fake)->Execute(ctx, R"({"pattern":"x"})");
  EXPECT_EQ(r.Output, "(no matches)");
}

}  // namespace
}  // namespace tarnwick::tool::builtin
