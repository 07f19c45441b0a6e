/*
 * Tests the diff renderer. diffBlock gives a header with the path and stat, then the body;
 * diffBody gives a line-number gutter with a +, - or blank marker, folds after a row budget with a
 * message in the active language, separates hunks and cuts rows to width. The helpers atoi, lpad,
 * reapplyBG and gutterWidth are checked on their own. With colour on, changed rows must fill the
 * width and keep their background after each reset. Without colour, control sequences in the diff
 * text must be dropped.
 */
#include "cli/render/diffview.h"

#include <gtest/gtest.h>

#include "cli/render/box.h"
#include "cli/render/theme.h"
#include "i18n/language.h"
#include "style/sgr.h"
#include "support/build_paths.h"

namespace tarnwick::cli {
namespace {

class DiffView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setHighlightDataDir(TW_HIGHLIGHT_SOURCE_DIR); }
  // Each test starts with colour off and English, so expected strings are plain text. TearDown
  // restores English because one test switches to Chinese.
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  void TearDown() override { i18n::setLanguage("en"); }
  // Builds a FileDiff from the text plus the added and removed counts that the header's +N -M stat
  // shows.
  static event::FileDiff diff(std::string text, int added = 0, int removed = 0) {
    return event::FileDiff{std::move(text), added, removed};
  }
};

// The ---/+++ file lines are not printed; only the hunk body shows.
const char* kSmall = "--- a/x.go\n+++ b/x.go\n@@ -1,2 +1,2 @@\n-old\n+new\n ctx\n";

TEST_F(DiffView, SmallEdit) {
  EXPECT_EQ(diffBlock("edit_file", R"({"path":"x.go"})", diff(kSmall, 1, 1), 80, 40),
            (std::vector<std::string>{"  ● Update(x.go)  +1 -1", "   1 - old", "   1 + new",
                                      "   2   ctx"}));
}

std::string longDiff(int n) {
  std::string d = "@@ -1,0 +1," + std::to_string(n) + " @@\n";
  for (int i = 0; i < n; ++i) d += "+l" + std::to_string(i) + "\n";
  return d;
}

TEST_F(DiffView, FoldsInTheActiveLanguage) {
  // With a budget of 40, 100 added lines give the header, 39 body rows and one fold row: 1 + 39 +
  // 1 = 41 lines, and 100 - 39 = 61 lines folded.
  auto lines = diffBlock("write_file", R"({"path":"a.txt"})", diff(longDiff(100), 100), 80, 40);
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "  ● Write(a.txt)  +100");
  EXPECT_EQ(lines[39], "   39 + l38");  // 101 is the range end: three digits
  EXPECT_EQ(lines[40], "  … +61 more lines");
  i18n::setLanguage("zh");
  lines = diffBlock("write_file", R"({"path":"a.txt"})", diff(longDiff(100), 100), 80, 40);
  EXPECT_EQ(lines.back(), "  … 还有 61 行");
  // A budget of 0 turns folding off, so all 100 rows come back.
  EXPECT_EQ(diffBody(diff(longDiff(100)), "a", 80, 0).size(), 100u);
}

TEST_F(DiffView, EdgeCases) {
  using Lines = std::vector<std::string>;
  // Every case is drawn at width 20 with a budget of 40, so only the tab case and the no-newline
  // marker reach the cut. Any line starting with @ that is not a hunk header still draws the
  // separator.
  const struct {
    const char* name;
    std::string diff;
    Lines want;
  } cases[] = {
      {"empty", "", {}},
      {"no file lines",
       "@@ -1,2 +1,2 @@\n-old\n+new\n ctx\n",
       {"   1 - old", "   1 + new", "   2   ctx"}},
      {"two digits below 100", "@@ -90,9 +90,9 @@\n x\n", {"  90   x"}},
      {"three digits at 100", "@@ -90,10 +90,10 @@\n x\n", {"   90   x"}},
      {"count absent", "@@ -99 +99 @@\n x\n", {"   99   x"}},
      {"three hunks",
       "@@ -1 +1 @@\n a\n@@ -5 +5 @@\n b\n@@ -9 +9 @@\n c\n",
       {"   1   a", "  ⋮", "   5   b", "  ⋮", "   9   c"}},
      {"non-matching @", "@@ -3 +4 @@\n a\n@bad\n b\n", {"   4   a", "  ⋮", "   5   b"}},
      {"no newline marker",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n",
       {"   1 - a", "  \\ No newline at en"}},
      {"tab before the cut", "@@ -1 +1 @@\n+\tabcdefghijkl\n", {"   1 +     abcdefghi"}},
      {"context without blank", "@@ -1 +1 @@\nplain\n", {"   1   plain"}},
      {"empty lines skipped", "@@ -1 +1 @@\n\n a\n", {"   1   a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diffBody(diff(c.diff), "x.go", 20, 40), c.want) << c.name;
  }
  // An empty diff draws nothing, not even the header. A zero stat is an empty string, and
  // arguments that are not JSON leave the header without a path.
  EXPECT_TRUE(diffBlock("edit_file", R"({"path":"x"})", diff("", 0, 0), 80, 40).empty());
  EXPECT_EQ(diffStat(diff("x", 0, 0)), "");
  EXPECT_EQ(diffBlock("edit_file", "not json", diff("@@ -1 +1 @@\n a\n"), 80, 0)[0], "  ● Update");
}

TEST_F(DiffView, Helpers) {
  // This atoi accepts only a whole string of digits that fits. Trailing text, empty input and
  // overflow all give 0.
  EXPECT_EQ(atoi("42"), 42);
  EXPECT_EQ(atoi(""), 0);
  EXPECT_EQ(atoi("4x"), 0);
  EXPECT_EQ(atoi("99999999999"), 0);
  // lpad pads on the left to the width and never cuts a longer number.
  EXPECT_EQ(lpad(7, 3), "  7");
  EXPECT_EQ(lpad(1234, 2), "1234");
  // reapplyBG adds the background after every reset, so a token's reset cannot clear the row's
  // background.
  EXPECT_EQ(reapplyBG("\x1b[38;5;1ma\x1b[0mb\x1b[0m", "<bg>"),
            "\x1b[38;5;1ma\x1b[0m<bg>b\x1b[0m<bg>");
  // The gutter width is the digit count of the new range's end (start plus count, or plus 1 when
  // count is absent), with a minimum of 2. For example, +998,2 ends at 1000 and gives 4, while
  // +90,9 ends at 99 and gives 2.
  EXPECT_EQ(gutterWidth({"@@ -1,2 +998,2 @@"}), 4);
  EXPECT_EQ(gutterWidth({"x"}), 2);
}

// One removed and two added lines should give three coloured bars. The context line has no
// background.
TEST_F(DiffView, ColourOnFillsTheWidthAndKeepsTheBackground) {
  colorEnabled = true;
  const std::string d =
      "@@ -1,3 +1,3 @@\n-func old() { return \"x\" } // gone\n+func main() { return 1 }\n ctx\n"
      "+\tvar x = \"中文\" // comment\n";
  const auto lines = diffBlock("edit_file", R"({"path":"m.go"})", diff(d, 2, 1), 80, 0);
  const std::string addBG = bgSGR(cliTheme.diffAddBG.hex, cliTheme.diffAddBG.xterm);
  const std::string delBG = bgSGR(cliTheme.diffDelBG.hex, cliTheme.diffDelBG.xterm);
  int bars = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool add = line.find(addBG) != std::string::npos;
    const bool del = line.find(delBG) != std::string::npos;
    if (!add && !del) continue;
    ++bars;
    // Each bar is padded to the full 80 columns, counted without escape sequences.
    EXPECT_EQ(visibleWidth(line), 80) << line;
    const std::string& bg = add ? addBG : delBG;
    // Every reset but the last is followed by the background again.
    size_t at = 0, resets = 0;
    while ((at = line.find(style::kReset, at)) != std::string::npos) {
      at += style::kReset.size();
      // A reset at the very end of the line closes the row and needs no background after it.
      if (at == line.size()) break;
      ++resets;
      if (line.compare(at, bg.size(), bg) != 0) {
        // Only the line-number colour ends before the background starts.
        EXPECT_EQ(line.compare(at, 1, " "), 0) << line;
      }
    }
    EXPECT_GT(resets, 2u) << line;  // highlighted: several tokens
  }
  EXPECT_EQ(bars, 3);
}

TEST_F(DiffView, OutsideTextLosesControlSequences) {
  // The added line carries OSC sequences, a clear-screen CSI, a carriage return and DEL. The
  // context line carries cursor and erase CSI sequences. Only the printable letters may remain.
  const std::string d =
      "@@ -1 +1 @@\n+a\x1b]0;x\x07"
      "b\x1b]52;c;aGk=\x07\x1b[2J\r\x7f\n x\x1b[H\x1b[2Ky\n";
  const auto lines = diffBody(diff(d), "f.txt", 80, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"   1 + ab", "   2   xy"}));
}

}  // namespace
}  // namespace tarnwick::cli
