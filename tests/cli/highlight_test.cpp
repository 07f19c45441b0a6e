/*
 * Tests highlightCode and the column helpers. Each highlighted token must be an xterm-256 colour
 * start, its text and a reset. The dark style must use known colours. Unknown and Markdown files
 * must fall back to plain text, and the output must stay on one line. expandTabs and clampPlain
 * are checked for tab stops and cuts by column.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cli/render/diffview.h"
#include "cli/render/theme.h"
#include "support/build_paths.h"

namespace tarnwick::cli {
namespace {

class Highlight : public ::testing::Test {
 protected:
  // The highlight data directory is set once for the whole suite, before any test runs.
  static void SetUpTestSuite() { setHighlightDataDir(TW_HIGHLIGHT_SOURCE_DIR); }
};

// Every escape in s is a colour start directly followed by text and a reset.
void expectTokenForm(const std::string& s, const std::string& what) {
  // Capture 1 is the 256-colour index and capture 2 the non-empty token text. RE2::Quiet keeps RE2
  // from logging pattern errors.
  static const RE2 token("\x1b\\[38;5;(\\d+)m([^\x1b]+)\x1b\\[0m", RE2::Quiet);
  std::string rest = s, stripped;
  re2::StringPiece in(rest);
  int tokens = 0;
  std::string n, text;
  while (RE2::FindAndConsume(&in, token, &n, &text)) ++tokens;
  EXPECT_GT(tokens, 0) << what << ": " << s;
  std::string plain = s;
  // Replacing each well-formed token with its text must leave no ESC byte, so a stray or unclosed
  // sequence fails.
  RE2::GlobalReplace(&plain, token, "\\2");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << what << ": " << s;
}

TEST_F(Highlight, TokensAreColourTextReset) {
  const struct {
    const char* file;
    const char* line;
  } cases[] = {
      {"main.go", "func main() { return \"x\" } // done"},
      {"a.py", "def f(x): return 'y'  # c"},
      {"b.cpp", "int main() { return 0; } // c"},
      {"c.ts", "const x = \"s\"; // note"},
      {"d.yaml", "key: value # comment"},
      {"Dockerfile", "RUN echo \"hi\" # c"},
  };
  for (const auto& c : cases) expectTokenForm(highlightCode(c.file, c.line), c.file);
}

TEST_F(Highlight, DarkStyleColours) {
  const std::string go = highlightCode("main.go", "func f() // c");
  EXPECT_NE(go.find("\x1b[38;5;210mfunc\x1b[0m"), std::string::npos) << go;
  EXPECT_NE(go.find("\x1b[38;5;245m"), std::string::npos) << ::testing::PrintToString(go);
  // Markdown has no lexer of its own: the additions send it to plain text.
  EXPECT_EQ(highlightCode("README.md", "# x"), "# x");
}

TEST_F(Highlight, PlainFallbackAndEmpty) {
  EXPECT_EQ(highlightCode("x.unknownext", "if x { y }"), "if x { y }");
  EXPECT_EQ(highlightCode("main.go", ""), "");
  // Trailing newlines are dropped, so the result holds no line break.
  EXPECT_EQ(highlightCode("main.go", "x\n\n").find('\n'), std::string::npos);
}

TEST(Clamp, TabsAndCuts) {
  // Tabs move to the next multiple of four columns. "abc" ends at column 3, so one space is added.
  EXPECT_EQ(expandTabs("abc\tx"), "abc x");
  EXPECT_EQ(expandTabs("\tx"), "    x");
  EXPECT_EQ(expandTabs("中\tx"), "中   x");  // every character counts one column
  // Here each CJK character takes two columns: 5 columns fit two of them, since a third would need
  // 6.
  EXPECT_EQ(clampPlain("中文字", 5), "中文");
  EXPECT_EQ(clampPlain("中文字", 0), "");
  EXPECT_EQ(clampPlain("abc", -2), "a");
  // Tabs are expanded before the cut: four spaces plus "ab" fill the six columns.
  EXPECT_EQ(clampPlain("\tabc", 6), "    ab");
}

}  // namespace
}  // namespace tarnwick::cli
