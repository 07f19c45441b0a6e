// grep with both engines on real trees: the walker's filters, the match limit, encodings,
// special files, ripgrep's exact arguments and error texts, and the engine choice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "proc/proc.h"
#include "support/env_override.h"
#include "support/fifo_writer_guard.h"
#include "support/temp_tree.h"
#include "tool/builtin/search.h"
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
  auto one = tarnwick::testing::CallBesideFifo(t.path("w/fifo"), [&] {
    return Call(*g, {{"pattern", "needle"}, {"path", t.path("w/fifo")}});
  });
  EXPECT_EQ(one.out, "(no matches)");
  EXPECT_EQ(Call(*g, {{"pattern", "x"}, {"path", "/dev/zero"}}).out, "(no matches)");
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
              "echo 'f:1:x'\n");
  ::chmod(fake.c_str(), 0755);
  auto o = Call(*NewGrep(t.root(), fake), {{"pattern", "-e x"}, {"path", "sub"}});
  EXPECT_EQ(o.out, "f:1:x");
  EXPECT_EQ(TempTree::read(fake + ".args"),
            "--no-heading\n--line-number\n--with-filename\n--color\nnever\n--regexp\n-e x\n--\n" +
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
