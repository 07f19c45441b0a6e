/*
 * Tests the text helpers used by the CLI views: boxes, padding, width measuring that skips escapes
 * and counts wide characters as two cells, cutting at the end, in the middle or in a path, and
 * previews and labels. The fixture turns colour off so outputs are plain; two tests switch it on
 * at their end to check the colour wrapping.
 */
#include "cli/render/view_helpers.h"

#include <gtest/gtest.h>

#include "cli/render/box.h"
#include "cli/render/theme.h"
#include "support/env_override.h"

namespace tarnwick::cli {
namespace {

class ViewHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
  }
};

TEST_F(ViewHelpers, Boxes) {
  // The box is as wide as its widest line plus a space on each side. Escapes add no width, so the
  // bold "ab" is padded to the 4 cells of "中文". An empty list still draws a two-cell top and
  // bottom.
  EXPECT_EQ(boxed({"ab", "", "abcd"}), "╭──────╮\n│ ab   │\n│      │\n│ abcd │\n╰──────╯\n");
  EXPECT_EQ(boxed({}), "╭──╮\n╰──╯\n");
  EXPECT_EQ(boxed({"中文", "\x1b[1mab\x1b[0m"}),
            "╭──────╮\n│ 中文 │\n│ \x1b[1mab\x1b[0m   │\n╰──────╯\n");
  colorEnabled = true;
  const std::string box = boxed({"x"});
  EXPECT_EQ(box.substr(0, 11), "\x1b[38;5;173m");
  EXPECT_EQ(box.back(), '\n');
}

TEST_F(ViewHelpers, PaddingAndWidths) {
  EXPECT_EQ(padRight("abc", 2), "abc");
  EXPECT_EQ(padRight("中", 4), "中  ");
  EXPECT_EQ(visibleWidth("\x1b[31m中a\x1b[0m"), 3);
  // The result is the larger of the text's width and the requested width.
  EXPECT_EQ(viewPadWidth("中文", 3), 4);
  EXPECT_EQ(viewPadWidth("a", 3), 3);
}

// Cuts count display cells, and the ellipsis takes one of them. compactEnd at 0 keeps the text
// whole, while a path width below 1 gives a bare '…'. takeLeftWidth keeps every combining mark
// with its base but drops a variation selector that would widen the base past the limit.
// takeRightWidth leaves out a widened or joined emoji rather than splitting it. viewProtectLines
// cuts each line and treats 0 as 80.
TEST_F(ViewHelpers, Cuts) {
  std::string manyMarks = "a";
  for (int i = 0; i < 10000; ++i) manyMarks += "\u0301";
  const struct {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"end to 4", compactEnd("abcdef", 4), "abc…"},
      {"end to 1", compactEnd("abcdef", 1), "…"},
      {"end fits", compactEnd("abcdef", 6), "abcdef"},
      {"end to 0", compactEnd("abcdef", 0), "abcdef"},
      {"end wide", compactEnd("中文字", 4), "中…"},
      {"middle to 7", compactMiddle("abcdefghij", 7), "abc…hij"},
      {"middle to 3", compactMiddle("abcdefghij", 3), "ab…"},
      {"middle wide", compactMiddle("中文字符号", 6), "中…号"},
      {"path to 1", viewCompactPath("/usr/local/share/doc", 1), "…"},
      {"path to 11", viewCompactPath("/usr/local/share/doc", 11), "/usr/…e/doc"},
      {"path below 1", viewCompactPath("/usr/local", -5), "…"},
      {"text collapsed", viewCompactText("a\tb\n\nc  d ", 40), "a b c d"},
      {"text cut", viewCompactText("hello world", 6), "hello…"},
      {"one line", oneLineText("  x\t\ty\nz  "), "x y z"},
      {"left", takeLeftWidth("a中b", 2), "a"},
      {"left keeps marks", takeLeftWidth("e\u0301ab", 2), "e\u0301a"},
      {"left base without its selector", takeLeftWidth("\u263A\uFE0Fx", 1), "\u263A"},
      {"left escapes count nothing", takeLeftWidth("\x1b[1mab", 1), "\x1b[1ma"},
      {"left many marks", takeLeftWidth(manyMarks + "b", 1), manyMarks},
      {"right", takeRightWidth("a中b", 2), "b"},
      {"right wide", takeRightWidth("a中b", 3), "中b"},
      {"right selector-widened whole", takeRightWidth("x\u2764\uFE0F", 2), "\u2764\uFE0F"},
      {"right selector-widened left out", takeRightWidth("x\u2764\uFE0F", 1), ""},
      {"right joined emoji not split",
       takeRightWidth("a\U0001F468\u200D\U0001F469\u200D\U0001F467", 1), ""},
      {"protect", viewProtectLines("  abcdef\nxy", 5), "  ab…\nxy"},
      {"protect 0", viewProtectLines(std::string(90, 'x') + "\n  y", 0),
       std::string(79, 'x') + "…\n  y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(ViewHelpers, PreviewsAndLabels) {
  // Returns the first n lines and how many remain, ignoring a trailing newline. An n of 0 keeps
  // everything, and text of only newlines gives an empty preview.
  EXPECT_EQ(viewBodyPreview("a\nb\nc\n", 2), (std::pair<std::string, int>{"a\nb", 1}));
  EXPECT_EQ(viewBodyPreview("a\nb\nc\n", 3), (std::pair<std::string, int>{"a\nb\nc", 0}));
  EXPECT_EQ(viewBodyPreview("a\nb\nc\n", 0), (std::pair<std::string, int>{"a\nb\nc", 0}));
  EXPECT_EQ(viewBodyPreview("\n\n", 2), (std::pair<std::string, int>{"", 0}));
  EXPECT_EQ(viewMore(0, "skills"), "");
  EXPECT_EQ(viewMore(2, "skills"), "  +2 more skills");
  EXPECT_EQ(viewHeader("%d %s", 3, "commands"), "3 commands");
  EXPECT_EQ(viewSubhead("x"), "  x");
  EXPECT_EQ(viewHint("x"), "  x");
  EXPECT_EQ(viewMeta("x"), "x");
  EXPECT_EQ(viewStatus("x"), "x");
  colorEnabled = true;
  // With colour on, the more line and subheads are dimmed, and the status uses the accent.
  EXPECT_EQ(viewMore(2, "skills"), "\x1b[38;5;245m  +2 more skills\x1b[0m");
  EXPECT_EQ(viewSubhead("x"), "\x1b[38;5;245m  x\x1b[0m");
  EXPECT_EQ(viewStatus("x"), "\x1b[38;5;173mx\x1b[0m");
}

}  // namespace
}  // namespace tarnwick::cli
