/*
 * Tests for the diff module. Build turns an old and a new text into a Change carrying the path,
 * kind, both texts, added and removed line counts, a unified diff and a binary flag; SplitLines,
 * Myers and MarshalChange are also checked on their own. Table cases pin exact diff text,
 * including missing-newline markers, carriage returns and the merging of hunks with three lines of
 * context. A random test checks Myers scripts against an LCS reference, and other tests pin the
 * 2,000-edit bound beyond which the diff is replaced by a summary.
 */
#include "diff/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "diff/change.h"

namespace tarnwick::diff {
namespace {

// Lines run from from to to inclusive, each ending in a newline: numbered(1, 3) gives
// "line1\nline2\nline3\n".
std::string numbered(int from, int to, std::string_view prefix = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::string(prefix) + std::to_string(i) + "\n";
  return s;
}

// One table row: the inputs, the kind passed to Build, and the expected counts and exact diff
// text.
struct DiffCase {
  const char* name;
  std::string oldText;
  std::string newText;
  const char* kind;
  int64_t added;
  int64_t removed;
  std::string diff;
};

TEST(BuildTest, ExactDiffs) {
  std::string twelve = numbered(1, 12);
  std::string twelveMod3And11 = twelve;
  // The replace lengths are those of the matched text including its newline: 6 for "line3\n" and 7
  // for "line11\n".
  twelveMod3And11.replace(twelveMod3And11.find("line3\n"), 6, "LINE3\n");
  twelveMod3And11.replace(twelveMod3And11.find("line11\n"), 7, "LINE11\n");
  std::string twelveMod3And10 = twelve;
  twelveMod3And10.replace(twelveMod3And10.find("line3\n"), 6, "LINE3\n");
  twelveMod3And10.replace(twelveMod3And10.find("line10\n"), 7, "LINE10\n");

  const std::vector<DiffCase> cases = {
      {"replace one line", "a\nb\n", "a\nc\n", "modify", 1, 1,
       "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {"create without final newline", "", "x\ny", "create", 2, 0,
       "--- a/p\n+++ b/p\n@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file\n"},
      {"remove the only line", "a\n", "", "modify", 0, 1, "--- a/p\n+++ b/p\n@@ -1 +0,0 @@\n-a\n"},
      {"only the final newline differs", "a\nb\n", "a\nb", "modify", 0, 0, ""},
      {"empty against one line feed", "", "\n", "modify", 1, 0,
       "--- a/p\n+++ b/p\n@@ -0,0 +1 @@\n+\n"},
      {"reversed lines", "a\nb\nc\n", "c\nb\na\n", "modify", 2, 2,
       "--- a/p\n+++ b/p\n@@ -1,3 +1,3 @@\n-a\n-b\n c\n+b\n+a\n"},
      {"changes 7 lines apart make two hunks", twelve, twelveMod3And11, "modify", 2, 2,
       "--- a/p\n+++ b/p\n"
       "@@ -1,6 +1,6 @@\n line1\n line2\n-line3\n+LINE3\n line4\n line5\n line6\n"
       "@@ -8,5 +8,5 @@\n line8\n line9\n line10\n-line11\n+LINE11\n line12\n"},
      {"changes 6 lines apart share a hunk", twelve, twelveMod3And10, "modify", 2, 2,
       "--- a/p\n+++ b/p\n"
       "@@ -1,12 +1,12 @@\n line1\n line2\n-line3\n+LINE3\n line4\n line5\n line6\n line7\n"
       " line8\n line9\n-line10\n+LINE10\n line11\n line12\n"},
      {"no marker after an unchanged last line", "a\nb\nc", "A\nb\nc", "modify", 1, 1,
       "--- a/p\n+++ b/p\n@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n"},
      {"markers on both sides", "a\nb", "a\nc", "modify", 1, 1,
       "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      {"carriage returns stay in their lines", "a\r\nb\r\n", "a\r\nc\r\n", "modify", 1, 1,
       "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
      {"line ends alone change every line", "a\r\nb\r\n", "a\nb\n", "modify", 2, 2,
       "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n"},
      {"context is cut at both ends", numbered(1, 9), numbered(1, 4) + "X\n" + numbered(6, 9),
       "modify", 1, 1,
       "--- a/p\n+++ b/p\n@@ -2,7 +2,7 @@\n line2\n line3\n line4\n-line5\n+X\n line6\n line7\n"
       " line8\n"},
  };
  // Every case must also keep the path, kind and both texts unchanged and leave Binary false.
  for (const DiffCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Change c = Build("p", tc.oldText, tc.newText, tc.kind);
    EXPECT_EQ(c.Path, "p");
    EXPECT_EQ(c.Kind, tc.kind);
    EXPECT_EQ(c.OldText, tc.oldText);
    EXPECT_EQ(c.NewText, tc.newText);
    EXPECT_EQ(c.Added, tc.added);
    EXPECT_EQ(c.Removed, tc.removed);
    EXPECT_EQ(c.Diff, tc.diff);
    EXPECT_FALSE(c.Binary);
  }
}

// The path is placed after "a/" and "b/" as given, so an absolute path gives a doubled slash.
TEST(BuildTest, PathIsWrittenUnchanged) {
  Change c = Build("/abs/dir/f.txt", "a\n", "b\n", "modify");
  EXPECT_EQ(c.Diff, "--- a//abs/dir/f.txt\n+++ b//abs/dir/f.txt\n@@ -1 +1 @@\n-a\n+b\n");
}

// A NUL byte on either side marks the change binary. The diff then stays empty and both counts
// stay zero, while both texts are still kept.
TEST(BuildTest, NulByteMakesBinaryWithoutDiff) {
  const std::string withNul("a\0b\n", 4);
  for (auto [oldText, newText] : {std::pair<std::string, std::string>{withNul, "x\n"},
                                  {"x\n", withNul},
                                  {withNul, withNul}}) {
    Change c = Build("p", oldText, newText, "modify");
    EXPECT_TRUE(c.Binary);
    EXPECT_EQ(c.Diff, "");
    EXPECT_EQ(c.Added, 0);
    EXPECT_EQ(c.Removed, 0);
    EXPECT_EQ(c.OldText, oldText);
    EXPECT_EQ(c.NewText, newText);
  }
}

// Identical texts, including the empty text and text without a final newline, give an empty diff
// and zero counts.
TEST(BuildTest, EqualTextsGiveNoDiff) {
  for (std::string text : {"", "a\nb\n", "no newline"}) {
    Change c = Build("p", text, text, "modify");
    EXPECT_EQ(c.Diff, "");
    EXPECT_EQ(c.Added, 0);
    EXPECT_EQ(c.Removed, 0);
    EXPECT_FALSE(c.Binary);
  }
}

// Replacing 1,000 lines with 1,000 different ones is 2,000 edits and still renders in full. One
// extra new line makes 2,001 edits, and the diff becomes a one-line summary carrying the +1001 /
// -1000 counts.
TEST(BuildTest, EditBoundIsExactlyTwoThousand) {
  std::string old1000 = numbered(1, 1000, "old");
  Change full = Build("p", old1000, numbered(1, 1000, "new"), "modify");
  EXPECT_EQ(full.Added, 1000);
  EXPECT_EQ(full.Removed, 1000);
  EXPECT_TRUE(full.Diff.starts_with("--- a/p\n+++ b/p\n@@ -1,1000 +1,1000 @@\n-old1\n"))
      << full.Diff.substr(0, 80);
  EXPECT_TRUE(full.Diff.ends_with("+new1000\n"));

  Change omitted = Build("p", old1000, numbered(1, 1001, "new"), "modify");
  EXPECT_EQ(omitted.Added, 1001);
  EXPECT_EQ(omitted.Removed, 1000);
  EXPECT_EQ(omitted.Diff,
            "(diff omitted: change too large to render \xE2\x80\x94 +1001 / -1000 lines)");
}

// A 5,000-line file with one appended line is a single edit, so a real diff is built with its hunk
// starting three context lines back at 4998.
TEST(BuildTest, TooLargeChangeCountsLinesAsMultiset) {
  // Big files with a small change still get a real diff; only the edit count matters.
  std::string big = numbered(1, 5000);
  Change small = Build("p", big, big + "tail\n", "modify");
  EXPECT_EQ(small.Added, 1);
  EXPECT_EQ(small.Diff,
            "--- a/p\n+++ b/p\n@@ -4998,3 +4998,4 @@\n line4998\n line4999\n"
            " line5000\n+tail\n");

  // Over the bound the tally ignores order: moved lines are not counted.
  std::string shuffled;
  for (int i = 2500; i >= 1; --i) shuffled += "line" + std::to_string(i) + "\n";
  shuffled += numbered(2501, 5000, "other");
  shuffled += "line1\n";
  Change large = Build("p", big, shuffled, "modify");
  EXPECT_EQ(large.Added, 2501);  // 2500 "other" lines and a second "line1"
  EXPECT_EQ(large.Removed, 2500);
  EXPECT_TRUE(large.Diff.starts_with("(diff omitted"));
}

// An empty text has no lines and counts as ending with a newline. A final "\n" ends the last line
// rather than opening an empty one, so "a\n\n" gives "a" and "". Only "\n" splits, so "\r" stays
// at the end of its line.
TEST(SplitLinesTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
    bool endsWithNewline;
  };
  const std::vector<Case> cases = {
      {"", {}, true},       {"\n", {""}, true},         {"a", {"a"}, false},
      {"a\n", {"a"}, true}, {"a\n\n", {"a", ""}, true}, {"a\r\nb", {"a\r", "b"}, false},
  };
  for (const Case& tc : cases) {
    Lines got = SplitLines(tc.text);
    EXPECT_EQ(got.lines, tc.lines) << tc.text;
    EXPECT_EQ(got.endsWithNewline, tc.endsWithNewline) << tc.text;
  }
}

// Length of the longest common subsequence, the reference for a minimal script.
size_t lcs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // t[i][j] holds the LCS length of the first i lines of a and the first j lines of b; row and
  // column 0 stay 0.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

// The fixed seed makes the 500 rounds repeatable; each side has 0 to 11 lines drawn from four
// letters, so repeats are common. Equal and delete ops must rebuild a, equal and insert ops must
// rebuild b, and the edit count must be the minimum, |a| + |b| - 2·LCS: for a = ab and b = ba the
// LCS is 1, so 2 edits.
TEST(MyersTest, ScriptRebuildsBothSidesAndIsMinimal) {
  std::mt19937 rng(12345);
  const std::vector<std::string_view> alphabet = {"a", "b", "c", "d"};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string_view> a(rng() % 12), b(rng() % 12);
    for (auto& s : a) s = alphabet[rng() % alphabet.size()];
    for (auto& s : b) s = alphabet[rng() % alphabet.size()];
    std::vector<Op> script;
    ASSERT_TRUE(Myers(a, b, script));
    std::vector<std::string_view> gotA, gotB;
    size_t edits = 0;
    for (const Op& op : script) {
      if (op.typ != OpType::kInsert) gotA.push_back(op.line);
      if (op.typ != OpType::kDelete) gotB.push_back(op.line);
      if (op.typ != OpType::kEqual) ++edits;
    }
    ASSERT_EQ(gotA, a);
    ASSERT_EQ(gotB, b);
    ASSERT_EQ(edits, a.size() + b.size() - 2 * lcs(a, b));
  }
}

TEST(MarshalChangeTest, EveryKeyInOrderWithHtmlSafeEscaping) {
  Change c = Build("a<b>&.txt", "x\n", "y\n", "modify");
  EXPECT_EQ(MarshalChange(c),
            "{\"path\":\"a\\u003cb\\u003e\\u0026.txt\",\"kind\":\"modify\",\"old_text\":\"x\\n\","
            "\"new_text\":\"y\\n\",\"added\":1,\"removed\":1,\"diff\":\"--- "
            "a/a\\u003cb\\u003e\\u0026.txt\\n+++ b/a\\u003cb\\u003e\\u0026.txt\\n@@ -1 +1 "
            "@@\\n-x\\n+y\\n\",\"binary\":false}");
  EXPECT_EQ(MarshalChange(Change{}),
            "{\"path\":\"\",\"kind\":\"\",\"old_text\":\"\",\"new_text\":\"\",\"added\":0,"
            "\"removed\":0,\"diff\":\"\",\"binary\":false}");
}

}  // namespace
}  // namespace tarnwick::diff
