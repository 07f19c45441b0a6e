/*
 * Tests latexToUnicode, which turns TeX math into plain Unicode text. A single script character
 * becomes a Unicode superscript or subscript when one exists and stays after ^ or _ when none
 * does; longer scripts in braces use a Unicode form when one is shown and otherwise go in
 * parentheses after ^ or _. Fractions become a/b, roots and blackboard letters use their symbols,
 * accents become combining marks and unknown commands lose their backslash. It also checks that
 * very deep nesting finishes, and checks the sizes of the lookup tables.
 */
#include "cli/render/latex.h"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

TEST(Latex, FormulasShowAsUnicodeText) {
  const struct {
    const char* formula;
    const char* shown;
  } cases[] = {
      {"x^2 + y_{ij}", "x² + yᵢⱼ"},
      {"e^{i\\pi}", "e^(iπ)"},
      {"x^{\\alpha}", "x^α"},
      {"\\frac{a+b}{2}", "(a+b)/2"},
      {"\\frac12", "1/2"},
      {"\\sqrt{x+1}", "√(x+1)"},
      {"\\sqrt[3]{x}", "∛x"},
      {"\\sqrt[n]{x}", "ⁿ√x"},
      {"\\mathbb{R}^n", "ℝⁿ"},
      {"\\hat{x}", "x\u0302"},
      {"\\left( a \\right)", "( a )"},
      {"\\begin{cases} a & b \\end{cases}", " a   b "},
      {"\\text{if } x", "if  x"},
      {"\\myop", "myop"},
      {"a \\\\ b", "a    b"},
      {"a\\", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(latexToUnicode(c.formula), c.shown) << c.formula;
}

TEST(Latex, MoreRules) {
  const struct {
    const char* formula;
    const char* shown;
  } cases[] = {
      {"\\sqrt[", "√"},  // unclosed index eats the rest
      {"\\sqrt[4]{y}", "∜y"},
      {"\\{a\\}", "{a}"},
      {"a\\,b\\;c", "a b c"},
      {"\\vec{}", "\u20D7"},  // empty accent base: the mark alone
      {"\\mathbb{CaZ}", "ℂaℤ"},
      {"x_q", "x_q"},  // no subscript q
      {"x_{qq}", "x_(qq)"},
      {"x^", "x"},             // empty superscript
      {"\\Biggl(", "Biggl("},  // not a sizing command here
      {"\\quad\\qquad", "      "},
      {"a~b", "a b"},
      {"\\frac{1}", "1/"},  // missing denominator
      {"αβ^{2}", "αβ²"},    // positions are characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(latexToUnicode(c.formula), c.shown) << c.formula;
}

TEST(Latex, DeepNestingStaysBounded) {
  std::string f;
  // 20000 nested groups test that conversion ends and still reaches the innermost y. Only the
  // outer prefix is compared, not how the deeper levels are shown.
  for (int i = 0; i < 20000; ++i) f += "x^{";
  f += "y";
  for (int i = 0; i < 20000; ++i) f += "}";
  const std::string out = latexToUnicode(f);
  EXPECT_EQ(out.substr(0, 5), "x^(x^");
  EXPECT_NE(out.find('y'), std::string::npos);
}

TEST(Latex, TableSizes) {
  // The sizes pin the lookup tables, so adding or dropping an entry shows up here. Superscript q
  // is absent, and blackboard letters map by code point.
  EXPECT_EQ(latexSymbols().size(), 170u);
  EXPECT_EQ(latexAccents().size(), 12u);
  EXPECT_EQ(superscriptRunes().size(), 40u);
  EXPECT_EQ(subscriptRunes().size(), 32u);
  EXPECT_EQ(blackboardRunes().size(), 26u);
  EXPECT_EQ(superscriptRunes().count(U'q'), 0u);
  EXPECT_EQ(blackboardRunes().at(U'A'), U'\U0001D538');
}

}  // namespace
}  // namespace tarnwick::cli
