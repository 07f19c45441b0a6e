// The styling layer: widths, cuts, wraps, range styling, joins, styles and colours.
#include "style/style.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "style/color.h"
#include "style/sgr.h"
#include "style/width.h"
#include "style/wrap.h"
#include "support/env_override.h"

namespace tarnwick::style {
namespace {

// Sets the process-wide profile for one test and puts the previous one back.
class ProfileGuard {
 public:
  // Saves the current profile on construction and restores it on destruction. Guards created in
  // one scope unwind in reverse order, so the test ends with the first profile that was saved.
  explicit ProfileGuard(Profile p) : saved_(CurrentProfile()) { SetProfile(p); }
  ~ProfileGuard() { SetProfile(saved_); }

 private:
  Profile saved_;
};

std::vector<std::string> lines(const std::string& s) { return SplitLines(s); }

// A cluster takes one cell, such as e with a combining accent, or two when wide: a CJK character,
// a flag pair, a skin-toned emoji, or a heart made wide by VS16. None of the escapes shown take
// cells, not even an unterminated CSI, and neither do zero-width or control characters. Each
// invalid or truncated byte takes one cell, so a, two bad bytes and b make 4.
TEST(WidthTest, CountsCellsByCluster) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"ascii", "hello", 5},
      {"cjk", "你好", 4},
      {"e with combining acute", "e\xCC\x81", 1},
      {"thumbs up with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},
      {"flag of Japan", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 2},
      {"lone regional indicator", "\xF0\x9F\x87\xAF", 1},
      {"heart with VS16", "\xE2\x9D\xA4\xEF\xB8\x8F", 2},
      {"heart without VS16", "\xE2\x9D\xA4", 1},
      {"text in SGR", "\x1b[1;31mred\x1b[0m", 3},
      {"text in OSC 8", "\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\", 4},
      {"OSC ended by BEL",
       "\x1b]0;title\x07"
       "ab",
       2},
      {"two-byte escape",
       "\x1b"
       "7ab\x1b"
       "8",
       2},
      {"lone 0xFF", "\xFF", 1},
      {"invalid bytes inside text",
       "a\xFF\xFE"
       "b",
       4},
      {"truncated sequence", "a\xE4\xBD", 3},
      {"zero-width space",
       "a\xE2\x80\x8B"
       "b",
       2},
      {"control characters",
       "a\x07\x08"
       "b",
       2},
      {"unterminated CSI", "ab\x1b[12", 2},
      {"empty", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.name;
}

// A cluster that would cross the limit is left out whole: "a你b" cut at 2 gives "a", and a two-cell
// flag cut at 1 gives nothing.
TEST(WidthTest, CutsByCellsWithoutSplittingClusters) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  };
  const Case cases[] = {
      {"a你b", 2, "a"},
      {"a你b", 3, "a你"},
      {"a你b", 4, "a你b"},
      {"a你b", 0, ""},
      {"e\xCC\x81x", 1, "e\xCC\x81"},
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5!", 1, ""},
      // Escapes are kept, also the closing reset after the cut.
      {"\x1b[31mhello\x1b[0m", 2, "\x1b[31mhe\x1b[0m"},
      {"ab\x1b]8;;u\x1b\\cd\x1b]8;;\x1b\\", 3, "ab\x1b]8;;u\x1b\\c\x1b]8;;\x1b\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(c.text, c.n), c.want) << c.text << " to " << c.n;
}

TEST(WidthTest, StripPadAndTakeRight) {
  EXPECT_EQ(Strip("\x1b[1mbold\x1b[0m \x1b]0;t\x07x"), "bold x");
  // Padding counts cells: 你 is two wide, so two blanks bring it to four. Escapes count for
  // nothing, and text that is already too long is returned uncut.
  EXPECT_EQ(PadRight("你", 4), "你  ");
  EXPECT_EQ(PadRight("\x1b[31mab\x1b[0m", 3), "\x1b[31mab\x1b[0m ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(TakeRight("a你b", 3), "你b");
  EXPECT_EQ(TakeRight("a你b", 2), "b");  // 你 would cross the left edge
  // Slice takes the cells from 2 up to, but not including, 4.
  EXPECT_EQ(Slice("abcdef", 2, 4), "cd");
}

TEST(WrapTest, WordWrapCases) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  };
  // Tabs move to the next stop of 4, so in "a\tb" the b lands in column 4. U+00A0 joins words, so
  // the 9-cell run must be hard-broken at width 6, giving "aaaa", U+00A0 and "b"; the rest, "bbb
  // cc", then fills the second line.
  const Case cases[] = {
      {"breaks at blanks and drops them", "the quick brown fox", 10, "the quick\nbrown fox"},
      {"long words are broken", "abcdefghijkl", 5, "abcde\nfghij\nkl"},
      {"line feeds are kept", "a\n\nb", 5, "a\n\nb"},
      {"tabs go to stops of 4", "a\tb", 10, "a   b"},
      {"no break at U+00A0",
       "aaaa\xC2\xA0"
       "bbbb cc",
       6,
       "aaaa\xC2\xA0"
       "b\nbbb cc"},
      {"wide characters", "你好世界", 5, "你好\n世界"},
      {"width 0 returns the text", "a b", 0, "a b"},
      {"several blanks at a break", "ab    cd", 3, "ab\ncd"},
  };
  for (const Case& c : cases) EXPECT_EQ(WordWrap(c.text, c.width), c.want) << c.name;
}

TEST(WrapTest, WordWrapCarriesTheStyleOntoTheNextLine) {
  // The open style is closed with a reset at each line end and reopened at the start of the next
  // line, so every line stands alone and its visible width stays within the limit.
  std::string styled = "\x1b[1;31mthe quick brown fox\x1b[0m";
  std::string got = WordWrap(styled, 10);
  EXPECT_EQ(got, "\x1b[1;31mthe quick\x1b[0m\n\x1b[1;31mbrown fox\x1b[0m");
  for (const std::string& l : lines(got)) EXPECT_LE(Width(l), 10);
}

TEST(WrapTest, HardWrapKeepsOrDropsLeadingBlanks) {
  // Hard wraps ignore word breaks: "abc def" at width 3 gives "abc", " de" and "f", while the
  // third argument drops a leading blank, giving "abc" and "def". A wide character is never split,
  // so "a你好" at width 2 puts each of 你 and 好 on its own line.
  EXPECT_EQ(HardWrap("abc def", 3), "abc\n de\nf");
  EXPECT_EQ(HardWrap("abc def", 3, true), "abc\ndef");
  EXPECT_EQ(HardWrap("a你好", 2), "a\n你\n好");
  // The last line gets no reset, because the input had none.
  EXPECT_EQ(HardWrap("\x1b[7mabcd", 2), "\x1b[7mab\x1b[0m\n\x1b[7mcd");
}

TEST(SgrStateTest, TracksAttributesAcrossSequences) {
  // Sequences merge in order. 22 clears bold, 39 clears the foreground, and a bare ESC [ m clears
  // everything, while a CSI that is not SGR, such as ESC [ 2 J, is ignored.
  SgrState s;
  s.Apply("\x1b[1;38;5;167m");
  s.Apply("\x1b[48;2;1;2;3m");
  EXPECT_EQ(s.Sequence(), "\x1b[1;38;5;167;48;2;1;2;3m");
  s.Apply("\x1b[22;39m");
  EXPECT_EQ(s.Sequence(), "\x1b[48;2;1;2;3m");
  s.Apply("\x1b[m");
  EXPECT_TRUE(s.Empty());
  s.Apply("\x1b[2J");  // not an SGR
  EXPECT_TRUE(s.Empty());
}

TEST(StyleRangeTest, RangeLosesItsColoursAndTakesTheStyle) {
  ProfileGuard p(Profile::kANSI256);
  std::string line = "\x1b[31mred text\x1b[0m";
  // Cells 2 to 5 of "red text" are "d t": the red is reset before them, reverse is applied, and
  // then red is reopened for the rest. Stripping shows the text itself is unchanged.
  std::string got = StyleRange(line, 2, 5, Style().Reverse());
  EXPECT_EQ(got, "\x1b[31mre\x1b[0m\x1b[7md t\x1b[0m\x1b[31mext\x1b[0m");
  EXPECT_EQ(Strip(got), "red text");
  EXPECT_EQ(StyleRange(line, 5, 5, Style().Reverse()), line);
}

TEST(JoinTest, SideBySideAndAbove) {
  // Each block is padded to its widest line, and shorter blocks get blank lines, so widths 1 to 3
  // beside X give "a  X", "bb  " and "ccc ".
  EXPECT_EQ(JoinHorizontal({"a\nbb\nccc", "X"}), "a  X\nbb  \nccc ");
  EXPECT_EQ(JoinVertical({"ab", "c\ndef"}), "ab \nc  \ndef");
}

TEST(StyleTest, WidthPaddingAndRules) {
  ProfileGuard p(Profile::kNone);
  // Width 20 includes the left padding, which leaves 19 cells for text. The border flags draw only
  // the top and bottom, as rules of ─ across the full width.
  Style s = Style().Width(20).PaddingLeft(1).BorderStyle(NormalBorder(), true, false, true, false);
  std::vector<std::string> got = lines(s.Render("hello world, this wraps"));
  ASSERT_EQ(got.size(), 4u);
  std::string rule;
  for (int i = 0; i < 20; ++i) rule += "─";
  EXPECT_EQ(got[0], rule);
  // "hello world, this" is 17 cells, so after the one-cell padding, two blanks fill the line to
  // 20.
  EXPECT_EQ(got[1], " hello world, this  ");
  EXPECT_EQ(got[2], " wraps              ");
  EXPECT_EQ(got[3], rule);
  for (const std::string& l : got) EXPECT_EQ(Width(l), 20);
}

TEST(StyleTest, MaxWidthCutsBordersToo) {
  ProfileGuard p(Profile::kNone);
  // MaxWidth cuts whole rendered lines, borders included, so the right edge and part of the text
  // are lost.
  Style s = Style().BorderStyle(RoundedBorder()).MaxWidth(4);
  std::vector<std::string> got = lines(s.Render("abcdef"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "╭───");
  EXPECT_EQ(got[1], "│abc");
  EXPECT_EQ(got[2], "╰───");
}

TEST(StyleTest, ColourProfiles) {
  struct Case {
    Profile profile;
    std::string want;
  };
  // #e5484d maps to xterm index 167 under 256 colours and to its exact RGB under true colour; an
  // index such as 173 is used as given under both.
  const Case cases[] = {
      {Profile::kANSI256, "\x1b[38;5;167mx\x1b[0m"},
      {Profile::kTrueColor, "\x1b[38;2;229;72;77mx\x1b[0m"},
      {Profile::kNone, "x"},
  };
  for (const Case& c : cases) {
    ProfileGuard p(c.profile);
    EXPECT_EQ(Style().Foreground("#e5484d").Render("x"), c.want);
    EXPECT_EQ(Style().Foreground("173").Render("x"),
              c.profile == Profile::kNone ? "x" : "\x1b[38;5;173mx\x1b[0m");
  }
  ProfileGuard none(Profile::kNone);
  // With no colour, bold still renders while the colour is dropped.
  EXPECT_EQ(Style().Foreground("#e5484d").Bold().Render("x"), "\x1b[1mx\x1b[0m");
  ProfileGuard c256(Profile::kANSI256);
  std::string ruled = Style()
                          .BorderStyle(NormalBorder(), true, false, false, false)
                          .BorderForeground("#e5484d")
                          .Render("ab");
  // Only the top rule takes the border colour; the content stays plain.
  EXPECT_EQ(ruled, "\x1b[38;5;167m──\x1b[0m\nab");
}

TEST(ColorTest, NearestXterm256) {
  struct Case {
    const char* hex;
    int index;
  };
  const Case cases[] = {
      {"#e5484d", 167}, {"#d97757", 173}, {"#000000", 16}, {"#ffffff", 231}, {"#808080", 244}};
  for (const Case& c : cases) {
    int r, g, b;
    ASSERT_TRUE(ParseHex(c.hex, r, g, b)) << c.hex;
    EXPECT_EQ(NearestXterm256(r, g, b), c.index) << c.hex;
  }
  int r, g, b;
  // Five digits or a non-hex digit make parsing fail, and an unknown colour name yields no
  // sequence.
  EXPECT_FALSE(ParseHex("#12345", r, g, b));
  EXPECT_FALSE(ParseHex("#12345g", r, g, b));
  EXPECT_EQ(Color("nonsense").Foreground(Profile::kTrueColor), "");
}

TEST(ColorTest, ProfileFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string_view> noColor, term, colorterm, program;
    bool tty;
    Profile want;
  };
  // The order these cases pin down: a non-empty NO_COLOR, a dumb TERM, or no terminal all give no
  // colour, even with COLORTERM set. Otherwise, COLORTERM truecolor or 24BIT, or a TERM_PROGRAM of
  // exactly vscode, gives true colour, and anything else gives 256 colours.
  const Case cases[] = {
      {"plain terminal", {}, "xterm-256color", {}, {}, true, Profile::kANSI256},
      {"NO_COLOR", "1", "xterm", "truecolor", {}, true, Profile::kNone},
      {"empty NO_COLOR counts as unset", "", "xterm", {}, {}, true, Profile::kANSI256},
      {"dumb terminal", {}, "dumb", "truecolor", {}, true, Profile::kNone},
      {"not a terminal", {}, "xterm", "truecolor", {}, false, Profile::kNone},
      {"COLORTERM truecolor", {}, "xterm", "truecolor", {}, true, Profile::kTrueColor},
      {"COLORTERM 24BIT", {}, "xterm", "24BIT", {}, true, Profile::kTrueColor},
      {"vscode", {}, "xterm", {}, "vscode", true, Profile::kTrueColor},
      {"program names are case-sensitive", {}, "xterm", {}, "VSCode", true, Profile::kANSI256},
  };
  for (const Case& c : cases) {
    testsupport::EnvOverride env({{"NO_COLOR", c.noColor},
                                  {"TERM", c.term},
                                  {"COLORTERM", c.colorterm},
                                  {"TERM_PROGRAM", c.program}});
    EXPECT_EQ(DetectProfile(c.tty), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::style
