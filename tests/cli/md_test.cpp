/*
 * Tests the terminal markdown renderer from newMarkdownRenderer, along with its math and CJK
 * helpers, against exact plain-text output. The fixture initialises the theme and turns colour
 * off. render builds a fresh renderer at the given width on each call, so cases share no renderer
 * state. Case tables cover block layout, inline forms, LaTeX converted to Unicode, wrapping,
 * removal of control sequences and very deep nesting; a final test turns colour on.
 */
#include "cli/render/md.h"

#include <gtest/gtest.h>

#include "cli/render/box.h"
#include "cli/render/mathnode.h"
#include "cli/render/theme.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

class Markdown : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
  }
  std::string render(std::string_view md, int width = 80) {
    return newMarkdownRenderer(width)->Render(md);
  }
};

// From the cases: ordered lists restart at 1, only level-1 headings get an underline as wide as
// the title, and links show their URL in brackets. Strikethrough and bare www addresses stay
// literal. HTML blocks vanish while inline tags keep their text, and images show their alt text.
// Code and quotes get a bar prefix. A closing dollar followed by a digit does not end math, so
// prices stay text.
TEST_F(Markdown, ExactLayouts) {
  const struct {
    const char* name;
    const char* md;
    const char* want;
  } cases[] = {
      {"level-1 heading", "# Title", "Title\n─────\n"},
      {"level-2 heading has no underline", "## Title", "Title\n"},
      {"numbering from 1", "5. a\n6. b", "1. a\n2. b\n"},
      {"bullets", "- a\n- b", "• a\n• b\n"},
      {"link", "see [x](http://e)", "see x (http://e)\n"},
      {"autolink", "see <http://e.org/a>", "see http://e.org/a\n"},
      {"bare address is text", "see www.e.org", "see www.e.org\n"},
      {"no strikethrough", "~~x~~", "~~x~~\n"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |", "a │ b\n──┼──\n1 │ 2\n"},
      {"prices are no math", "costs $5 and $6", "costs $5 and $6\n"},
      {"blank input", "  \n\t", ""},
      {"empty input", "", ""},
      {"CJK bold", "**好。**中", "好。 中\n"},
      {"CJK bold in code stays", "`**好。**中`", "**好。**中\n"},
      {"CJK bold in a fence stays", "```\n**好。**中\n```", "│ **好。**中\n"},
      {"breaks", "a\nb  \nc", "a b\nc\n"},
      {"html block", "<div>\nhi\n</div>", ""},
      {"inline html", "a <b>bold</b> c", "a bold c\n"},
      {"image", "![alt text](p.png)", "alt text\n"},
      {"emphasis", "*a* **b** `c`", "a b c\n"},
      {"quote", "> q1\n>\n> q2", "▎ q1\n▎ \n▎ q2\n"},
      {"code block", "```go\nx := 1\n\ty\n```", "│ x := 1\n│ \ty\n"},
      {"math inline", "$x^2$", "x²\n"},
      {"math display", "$$\\frac12$$", "1/2\n"},
      {"math in a table cell", "| a |\n|---|\n| $\\alpha$ |", "a\n─\nα\n"},
      {"loose list", "- a\n\n  more\n- b", "• a\n  more\n\n• b\n"},
      {"nested list", "- a\n  - b", "• a\n  • b\n"},
      {"item starting with code", "- ```\n  x\n  ```", "• \n  │ x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.md), c.want) << c.name;
  }
  // A thematic break spans the full width, 10 cells here.
  EXPECT_EQ(render("a\n\n---", 10), "a\n\n──────────\n");
}

// Each row is wrapped in single dollars. Scripts map to Unicode small forms, and an exponent
// holding a character with no superscript form falls back to ^( ). Fractions become a/b, with sums
// put in parentheses. An unknown command keeps its name without the backslash.
TEST_F(Markdown, LatexRowsBetweenDollars) {
  const char* rows[][2] = {
      {"x^2 + y_{ij}", "x² + yᵢⱼ"},  {"e^{i\\pi}", "e^(iπ)"}, {"\\sqrt[n]{x}", "ⁿ√x"},
      {"\\frac{a+b}{2}", "(a+b)/2"}, {"\\mathbb{R}^n", "ℝⁿ"}, {"\\myop", "myop"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(render(std::string("$") + r[0] + "$"), std::string(r[1]) + "\n") << r[0];
  }
}

TEST_F(Markdown, WrappingAndTables) {
  // A paragraph wraps at word boundaries.
  EXPECT_EQ(render("aaa bbb ccc ddd", 8), "aaa bbb\nccc ddd\n");
  // Inside a list item the width less indentation and marker.
  EXPECT_EQ(render("- aaa bbb ccc", 8), "• aaa\n  bbb\n  ccc\n");
  // Continuation lines indent by the marker width, 3 for "1. ".
  EXPECT_EQ(render("1. aaa bbb", 7), "1. aaa\n   bbb\n");
  // Too wide: shrunk in proportion, no column under 3, and what the floor adds is taken
  // back from the widest column so that the rows fit the width.
  const std::string wide =
      render("| aaaaaaaaaaaaaaaaaaaa | b |\n|---|---|\n| aaaaaaaaaaaaaaaaaaaa | b |", 20);
  // 14 cells for the first column, 3 for the separator and 3 for column b fill the 20.
  EXPECT_EQ(wide.substr(0, wide.find('\n')), std::string(14, 'a') + " │ b  ") << wide;
  // A 3-wide column wraps its cells at 4.
  EXPECT_EQ(render("| abcd efgh | wxyz |\n|---|---|\n| 1 | 2 |", 8),
            "abcd │ wxyz\nefgh │    \n────┼────\n1   │ 2  \n");
}

// normalizeMath joins a $$ or \[ display spread over lines into one line, rewrites \( \) and \[ \]
// as dollar forms, and keeps newlines inside code spans. The spaced \( form is converted but then
// refused as math. Single-dollar math cannot span lines, and an escaped backslash stops \( from
// opening math.
TEST_F(Markdown, MathEdgeCases) {
  const struct {
    const char* name;
    const char* md;
    const char* want;
  } cases[] = {
      {"fence untouched", "```\n\\(x\\) $$y$$\n```", "│ \\(x\\) $$y$$\n"},
      {"inline code untouched", "`\\(x\\)` and `$y$`", "\\(x\\) and $y$\n"},
      {"display over three lines", "$$\n\\alpha\n$$", "α\n"},
      {"paren with inner spaces refused", "a \\( x^2 \\) b", "a $ x^2 $ b\n"},
      {"paren form", "a \\(x^2\\) b", "a x² b\n"},
      {"bracket form", "\\[\\pi\\]", "π\n"},
      {"price range", "from $5 to $10 each", "from $5 to $10 each\n"},
      {"digit after closing", "$x$5", "$x$5\n"},
      {"one line only", "$a\nb$", "$a b$\n"},
      {"escaped backslash", "\\\\(x)", "\\(x)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.md), c.want) << c.name;
  EXPECT_EQ(normalizeMath("$$ a\nb\n`c\nd`\ne"), "$$ a b `c\nd` e");
  EXPECT_EQ(normalizeMath("\\[a\nb\\]\nc"), "$$a b$$\nc");
}

// isCJKPunct accepts CJK and fullwidth punctuation and the guillemet, but not ASCII punctuation or
// ideographs. fixCJKEmphasis adds a space after a closing ** whose text ends in such punctuation,
// even at the end of a line, and leaves emphasis that ends in an ideograph alone.
TEST_F(Markdown, CJKPunctuation) {
  EXPECT_TRUE(isCJKPunct(U'。'));
  EXPECT_TRUE(isCJKPunct(U'！'));
  EXPECT_TRUE(isCJKPunct(U'«'));
  EXPECT_FALSE(isCJKPunct(U'.'));
  EXPECT_FALSE(isCJKPunct(U'中'));
  EXPECT_EQ(fixCJKEmphasis("**好。**中\n**x。**"), "**好。** 中\n**x。** ");
  EXPECT_EQ(fixCJKEmphasis("**好**中"), "**好**中");
}

// OSC sequences ended by BEL and CSI sequences are dropped from text, inline code, fences and link
// URLs alike.
TEST_F(Markdown, ModelTextLosesControlSequences) {
  EXPECT_EQ(render("a\x1b]0;t\x07"
                   "b\x1b[2Jc `d\x1b]52;c;aGk=\x07`"),
            "abc d\n");
  EXPECT_EQ(render("```\nx\x1b[Hy\n```"), "│ xy\n");
  EXPECT_EQ(render("[t](http://e\x1b[2J)"), "t (http://e)\n");
}

// Twenty thousand quote markers, 300 nested lists and thousands of unmatched '*' or brackets must
// still keep the innermost text; only its survival is checked, not the layout.
TEST_F(Markdown, DeepNestingKeepsItsText) {
  EXPECT_NE(render(std::string(20000, '>') + " deep").find("deep"), std::string::npos);
  std::string lists;
  for (int i = 0; i < 300; ++i) lists += std::string(static_cast<size_t>(2 * i), ' ') + "- l\n";
  lists += std::string(600, ' ') + "- last\n";
  EXPECT_NE(render(lists).find("l"), std::string::npos);
  const std::string stars(6000, '*');
  EXPECT_NE(render(stars + "x" + stars).find('x'), std::string::npos);
  EXPECT_NE(render(std::string(5000, '[') + "y" + std::string(5000, ']')).find('y'),
            std::string::npos);
}

// With colour on, bold is SGR 1 and the accent is 256-colour index 173. A width of 0 or below
// falls back to 80.
TEST_F(Markdown, ColourOn) {
  colorEnabled = true;
  const std::string out = render("# T\n\n**b** [x](u)");
  EXPECT_NE(out.find("\x1b[1m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[38;5;173m"), std::string::npos);
  EXPECT_EQ(newMarkdownRenderer(0)->Width(), 80);
  EXPECT_EQ(newMarkdownRenderer(-3)->Width(), 80);
}

}  // namespace
}  // namespace tarnwick::cli
