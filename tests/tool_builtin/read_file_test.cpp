/*
 * Exercises the read_file tool made by NewReadFile against real files in a TempTree. Most tests
 * write files, call the tool through Call (JSON arguments) or CallRaw (raw text), and compare the
 * exact output or an error prefix. Shown lines are numbered with "→". The window is set by offset,
 * which counts the lines skipped, and by limit, and a hint names the next offset when lines
 * remain. Cases cover empty, binary, overlong and non-UTF-8 files, argument refusals, streaming of
 * a large file, special files, and one tool instance shared by threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fileutil/encoding/encoding.h"
#include "support/bytes.h"
#include "tool/builtin/builtin.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::Bytes;
using tarnwick::testing::TempTree;
using testing::Call;
using testing::CallRaw;
using json = nlohmann::json;
namespace enc = fileutil::encoding;

// Builds one line per number from `from` through `to` inclusive, each written as prefix plus
// number plus a line feed. For example, numbered(1, 3) gives "l1\nl2\nl3\n", and from > to gives
// an empty string.
std::string numbered(int from, int to, const std::string& prefix = "l") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(ReadFileTest, WindowsOfThreeLines) {
  TempTree t;
  t.write("abc.txt", "alpha\nbeta\ngamma\n");
  // Relative paths resolve against the tree root, and the last case shows that the full path from
  // t.path reads the same file.
  auto tool = NewReadFile(t.root());
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"path", "abc.txt"}}, "1→alpha\n2→beta\n3→gamma\n"},
      {{{"path", "abc.txt"}, {"offset", 1}, {"limit", 1}},
       "2→beta\n\n[more lines below; pass offset=2 to continue]\n"},
      {{{"path", "abc.txt"}, {"offset", 3}}, "(offset 3 is past EOF — file has 3 lines)"},
      {{{"path", "abc.txt"}, {"offset", 2}, {"limit", 1}}, "3→gamma\n"},
      {{{"path", "abc.txt"}, {"offset", -5}, {"limit", 1}},
       "1→alpha\n\n[more lines below; pass offset=1 to continue]\n"},
      {{{"path", "abc.txt"}, {"limit", 0}}, "1→alpha\n2→beta\n3→gamma\n"},
      {{{"path", "abc.txt"}, {"limit", -3}}, "1→alpha\n2→beta\n3→gamma\n"},
      {{{"path", t.path("abc.txt")}, {"offset", 1}}, "2→beta\n3→gamma\n"},
  };
  for (const auto& c : cases) {
    auto o = Call(*tool, c.args);
    EXPECT_TRUE(o.ok()) << o.err;
    // The dumped arguments tell the failing case apart, since all cases share one loop.
    EXPECT_EQ(o.out, c.want) << c.args.dump();
  }
}

TEST(ReadFileTest, NumbersAreRightAlignedToTheWidestShown) {
  TempTree t;
  t.write("l.txt", numbered(1, 12));
  auto o = Call(*NewReadFile(t.root()), {{"path", "l.txt"}, {"offset", 7}, {"limit", 5}});
  EXPECT_EQ(o.out, " 8→l8\n 9→l9\n10→l10\n11→l11\n12→l12\n");
  o = Call(*NewReadFile(t.root()), {{"path", "l.txt"}, {"offset", 7}, {"limit", 2}});
  EXPECT_EQ(o.out, "8→l8\n9→l9\n\n[more lines below; pass offset=9 to continue]\n");
}

TEST(ReadFileTest, EdgeCases) {
  TempTree t;
  // 8192 ordinary bytes, then a line holding a NUL. The case expects that line to be shown, so the
  // NUL check does not reach this far into the file.
  std::string nulLate = std::string(8192, 'a') + "\n" + std::string("b\0c\n", 4);
  // One line that is 10 bytes longer than 1048576. Both cases that use it expect the "scan: "
  // error, even when the window starts after that line.
  std::string longLine(1048576 + 10, 'x');
  // UTF-16 samples in both byte orders, with and without a byte-order mark, built by the encoding
  // library so that the bytes match its own Detect.
  std::string utf16le = enc::Encode("one\r\ntwo\n", enc::Kind::UTF16LE);
  std::string utf16be = enc::Encode("ein\nzwei\n", enc::Kind::UTF16BE);
  std::string utf16NoMark = enc::Encode("no mark here\nsecond\n", enc::Kind::UTF16LENoBOM);
  std::string utf16BENoMark = enc::Encode("big end\n", enc::Kind::UTF16BENoBOM);
  // An empty err means the call must succeed and out must match exactly. Otherwise out must be
  // empty and the error must start with err once {} is filled in.
  struct Case {
    const char* name;
    std::string content;
    json extra;
    std::string out;
    std::string err;  // a prefix of the error; the path is appended where {} stands
  } cases[] = {
      {"empty file", "", {}, "(empty file)", ""},
      {"UTF-8 mark only", "\xEF\xBB\xBF", {}, "(empty file)", ""},
      {"UTF-8 mark not shown", "\xEF\xBB\xBFhi\n", {}, "1→hi\n", ""},
      {"single line feed", "\n", {}, "1→\n", ""},
      {"CRLF endings", "a\r\nb\r\n", {}, "1→a\n2→b\n", ""},
      {"carriage return inside a line stays", "a\rb\nc\n", {}, "1→a\rb\n2→c\n", ""},
      {"last line without line feed", "a\nb", {}, "1→a\n2→b\n", ""},
      {"tabs and control characters kept", "\tx\x01y\n", {}, "1→\tx\x01y\n", ""},
      {"exactly limit lines", "a\nb\n", {{"limit", 2}}, "1→a\n2→b\n", ""},
      {"one line more than limit",
       "a\nb\nc\n",
       {{"limit", 2}},
       "1→a\n2→b\n\n[more lines below; pass offset=2 to continue]\n",
       ""},
      {"offset equal to line count",
       "a\nb\n",
       {{"offset", 2}},
       "(offset 2 is past EOF — file has 2 lines)",
       ""},
      {"NUL after the first 8 KiB is shown",
       nulLate,
       {{"offset", 1}},
       std::string("2→b\0c\n", 8),
       ""},
      {"NUL in a file under 16 bytes",
       std::string("ab\0", 3),
       {},
       "",
       "binary file {} (NUL byte detected); use `bash hexdump` or another tool"},
      {"PNG header",
       Bytes(
           {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R', 0, 0}),
       {},
       "",
       "binary file {} (NUL byte detected); use `bash hexdump` or another tool"},
      {"line over 1 MiB", "short\n" + longLine + "\n", {}, "", "scan: "},
      {"line over 1 MiB before the window", longLine + "\nok\n", {{"offset", 1}}, "", "scan: "},
      {"UTF-16LE with mark", utf16le, {}, "1→one\n2→two\n", ""},
      {"UTF-16BE with mark", utf16be, {}, "1→ein\n2→zwei\n", ""},
      {"UTF-16LE without mark", utf16NoMark, {}, "1→no mark here\n2→second\n", ""},
      {"UTF-16BE without mark", utf16BENoMark, {}, "1→big end\n", ""},
      {"UTF-16LE mark alone", Bytes({0xFF, 0xFE}), {}, "(empty file)", ""},
      {"GB18030",
       Bytes({0xC4, 0xE3, 0xBA, 0xC3, 0x0A, 0xCA, 0xC0, 0xBD, 0xE7, 0x0A}),
       {},
       "1→你好\n2→世界\n",
       ""},
      {"unknown bytes passed on as they are", Bytes({'a', 0xFF, '\n'}), {}, "1→a\xFF\n", ""},
      {"notebooks are plain text", R"({"cells": []})", {}, "1→{\"cells\": []}\n", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own file (case0, case1, ...), so no content carries over between cases.
    std::string rel = "case" + std::to_string(i++);
    std::string path = t.write(rel, c.content);
    // A case written with {} leaves extra as a null json, so an empty object is built before path
    // is added.
    json args = c.extra.is_null() ? json::object() : c.extra;
    args["path"] = rel;
    auto o = Call(*NewReadFile(t.root()), args);
    if (c.err.empty()) {
      EXPECT_TRUE(o.ok()) << c.name << ": " << o.err;
      EXPECT_EQ(o.out, c.out) << c.name;
    } else {
      std::string want = c.err;
      // Only the first {} is replaced, and it becomes the full path returned by write, because the
      // binary message names the file by that path.
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
      EXPECT_TRUE(o.err.starts_with(want)) << c.name << ": " << o.err;
      EXPECT_EQ(o.out, "") << c.name;
    }
  }
}

// The directory and missing-file errors are checked whole, both built from the absolute path. An
// empty path and an absent path give the same message. A string offset, a fractional limit, a
// top-level array and truncated JSON all fail decoding.
TEST(ReadFileTest, RefusalsAndArguments) {
  TempTree t;
  t.mkdir("dir");
  t.write("f.txt", "x\n");
  auto tool = NewReadFile(t.root());
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {R"({"path":"dir"})", t.path("dir") + " is a directory, not a file — use the ls tool to "
                                            "list it, or read a specific file inside it"},
      {R"({"path":"missing.txt"})", "read " + t.path("missing.txt") + ": open " +
                                        t.path("missing.txt") + ": no such file or directory"},
      {R"({"path":""})", "path is required"},
      {R"({})", "path is required"},
      {R"({"path":"f.txt","offset":"3"})", "invalid args: "},
      {R"({"path":"f.txt","limit":1.5})", "invalid args: "},
      {R"([1])", "invalid args: "},
      {R"({"path":)", "invalid args: "},
  };
  for (const auto& c : cases) {
    auto o = CallRaw(*tool, c.args);
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.args << " -> " << o.err;
    // Expectations that end in ": " are prefixes only, because the decoder's detail after them is
    // not fixed here. All other expectations must match exactly.
    if (c.err.ends_with(": ")) continue;
    EXPECT_EQ(o.err, c.err) << c.args;
  }
  // Keys match regardless of case, as the argument decoder does everywhere.
  EXPECT_EQ(CallRaw(*tool, R"({"PATH":"f.txt"})").out, "1→x\n");
}

TEST(ReadFileTest, ToolDescription) {
  // Built with no root. Name, read-only flag and schema do not depend on one.
  auto tool = NewReadFile();
  EXPECT_EQ(tool->Name(), "read_file");
  EXPECT_TRUE(tool->ReadOnly());
  auto schema = json::parse(tool->Schema());
  EXPECT_EQ(schema["required"], json::array({"path"}));
  // The schema advertises minimums of 0 for offset and 1 for limit, yet WindowsOfThreeLines shows
  // that calls below these are accepted and clamped.
  EXPECT_EQ(schema["properties"]["offset"]["minimum"], 0);
  EXPECT_EQ(schema["properties"]["limit"]["minimum"], 1);
  EXPECT_EQ(schema["properties"]["limit"]["description"], "Maximum lines to return (default 2000)");
}

// A GB18030 file far larger than the detection sample, whose sample ends inside a
// two-byte character: detection on the sample cut at its last line feed still finds
// GB18030, and the stream decodes across every 4096-byte piece boundary.
TEST(ReadFileTest, LargeGB18030FileIsStreamed) {
  TempTree t;
  std::string unit = enc::Encode("你好世界\n", enc::Kind::GB18030);  // 9 bytes
  // The line-position arithmetic below assumes a 9-byte unit, so the test stops here if the
  // encoder produces any other size.
  ASSERT_EQ(unit.size(), 9u);
  std::string content;
  // Tries pad lengths 0 to 8 for a first line of 'a's until byte 262143, the last byte of the
  // first 262144, falls on an even position below 8 inside its unit. Units start right after the
  // pad line, at byte pad+1. For pad 0, 262142 % 9 is 8, the line feed. For pad 1, it is 7. For
  // pad 2, it is 6, so the loop stops.
  for (size_t pad = 0; pad < 9; ++pad) {
    content = std::string(pad, 'a') + "\n";
    while (content.size() < 400 * 1024) content += unit;
    size_t lineStart = (262143 - (pad + 1)) % 9;     // position of byte 262143 within its unit
    if (lineStart % 2 == 0 && lineStart < 8) break;  // a lead byte: the sample splits a character
  }
  // Confirms the precondition: the uncut sample is not recognised, so the reads below pass only if
  // the tool cuts the sample before detecting.
  ASSERT_EQ(enc::Detect(std::string_view(content).substr(0, 262144)), enc::Kind::Unknown);
  t.write("big.txt", content);
  // The bytes after the pad line are whole 9-byte units, so the line count is those bytes divided
  // by 9, plus 1 for the pad line. Offset lines-2 then shows exactly the last two lines.
  size_t lines = (content.size() - content.find('\n') - 1) / 9 + 1;
  auto o = Call(*NewReadFile(t.root()), {{"path", "big.txt"}, {"offset", lines - 2}});
  ASSERT_TRUE(o.ok()) << o.err;
  std::string n1 = std::to_string(lines - 1), n2 = std::to_string(lines);
  EXPECT_EQ(o.out, n1 + "→你好世界\n" + n2 + "→你好世界\n");
  // Every line of the whole file decodes.
  o = Call(*NewReadFile(t.root()), {{"path", "big.txt"}, {"offset", 1}, {"limit", 100000}});
  ASSERT_TRUE(o.ok()) << o.err;
  EXPECT_EQ(o.out.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), static_cast<long>(lines - 1));
}

TEST(ReadFileTest, BrokenGB18030AfterTheSampleFailsTheScan) {
  TempTree t;
  std::string unit = enc::Encode("你好\n", enc::Kind::GB18030);
  std::string content;
  while (content.size() < 300 * 1024) content += unit;
  content += "\xFF\xFF\n";
  t.write("bad.txt", content);
  // An offset far past the end forces the scan through the 0xFF bytes, so the call fails instead
  // of reporting past EOF.
  auto o = Call(*NewReadFile(t.root()), {{"path", "bad.txt"}, {"offset", 1000000}});
  EXPECT_TRUE(o.err.starts_with("scan: ")) << o.err;
  // A window before the bad bytes ends before they are read.
  o = Call(*NewReadFile(t.root()), {{"path", "bad.txt"}, {"limit", 1}});
  EXPECT_EQ(o.out, "1→你好\n\n[more lines below; pass offset=1 to continue]\n");
}

// A FIFO or a device where a file is expected is refused at once. The calls run in a
// child process under an alarm, so a read that blocked or never ended fails the test
// instead of hanging it.
TEST(ReadFileTest, SpecialFilesAreRefusedWithoutHanging) {
  TempTree t;
  std::string fifo = t.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Carries the child's error messages back to the parent.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    std::string report;
    for (const std::string& p : {fifo, std::string("/dev/zero")}) {
      report += Call(*NewReadFile(), {{"path", p}}).err + "\n";
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // Reads until EOF. EOF arrives only when every write end is closed, which is why the parent
  // closes its own copy first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked before the content, so a child killed by the alarm is reported as a hang, not as a
  // mismatch.
  ASSERT_TRUE(WIFEXITED(status)) << "the read did not return within the bound";
  EXPECT_EQ(got, "read " + fifo + ": not a regular file\nread /dev/zero: not a regular file\n");
}

// Eight threads read eight 50-line files through one tool instance. Each thread writes only its
// own slot of got, so the vector needs no lock.
TEST(ReadFileTest, ConcurrentCallsShareOneInstance) {
  TempTree t;
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    t.write("f" + std::to_string(i), numbered(1, 50, "t" + std::to_string(i) + "-"));
  }
  auto tool = NewReadFile(t.root());
  std::vector<std::string> got(8);
  {
    // The jthreads join when this block ends, so every slot is filled before the checks run.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        got[i] = Call(*tool, {{"path", "f" + std::to_string(i)}, {"offset", 48}}).out;
      });
    }
  }
  for (int i = 0; i < 8; ++i) {
    std::string p = "t" + std::to_string(i) + "-";
    EXPECT_EQ(got[i], "49→" + p + "49\n50→" + p + "50\n");
  }
}

}  // namespace
}  // namespace tarnwick::tool::builtin
