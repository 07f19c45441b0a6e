// With NO_COLOR every drawing function gives plain text.
#include <gtest/gtest.h>

#include "cli/render/box.h"
#include "cli/render/diffview.h"
#include "cli/render/md.h"
#include "cli/render/theme.h"
#include "cli/render/toolcard.h"
#include "cli/render/view_helpers.h"
#include "support/build_paths.h"
#include "support/env_override.h"

namespace tarnwick::cli {
namespace {

TEST(ColourOff, NoEscapeAnywhere) {
  // NO_COLOR is set next to a truecolor COLORTERM to show that NO_COLOR still wins. The override
  // lasts only for this test.
  testsupport::EnvOverride env({{"NO_COLOR", "1"}, {"COLORTERM", "truecolor"}});
  // InitTheme must run after the environment is set, because colorEnabled is asserted right after
  // it.
  InitTheme();
  setHighlightDataDir(TW_HIGHLIGHT_SOURCE_DIR);
  ASSERT_FALSE(colorEnabled);
  // The sample reaches headings, inline styles, links, raw HTML, images, inline and display math,
  // nested and numbered lists, quotes, fenced and indented code, a rule and a table, so many
  // rendering paths feed the output.
  const char* markdown =
      "# Heading\n\n## Sub\n\nA paragraph with *em*, **strong**, `code`, [link](http://x), "
      "<http://auto>, <b>html</b>, ![img](p.png) and $x^2$ and $$\\frac12$$.\n\n"
      "- bullet\n  - nested\n\n3. one\n4. two\n\n> quote\n\n```go\nfunc f() {}\n```\n\n"
      "    indented\n\n---\n\n| a | b |\n|---|---|\n| 1 | $\\pi$ |\n\n<div>x</div>\n";
  std::string all = newMarkdownRenderer(60)->Render(markdown);
  all += toolCard("bash", R"({"command":"ls"})", 80) + toolCard("mcp__a__b", "{}", 80);
  all += connectorBlock({"a", "b"});
  for (const auto& line :
       diffBlock("edit_file", R"({"path":"m.go"})",
                 event::FileDiff{
                     "@@ -1,2 +1,2 @@\n-func a() {}\n+func b() {}\n x\n@@ -9 +9 @@\n y\n", 1, 1},
                 80, 3)) {
    all += line;
  }
  all += boxed({"a", "", "b"}) + viewHeader("%s", "h") + viewSubhead("s") + viewMeta("m") +
         viewStatus("t") + viewHint("h") + viewMore(3, "x") + viewCompactPath("/a/b/c/d", 5) +
         viewCompactText("a b", 2) + highlightClamped("func f()", "m.go", 40);
  all += panelStyle.Render("p") + inputBoxStyle.Render("i") + todoPanelStyle.Render("t") +
         footerStyle.Render("f") + scrollbarTrackStyle.Render("s");
  // Bold is an attribute, not a colour: it stays.
  EXPECT_EQ(approvalBannerStyle.Render("a").find("\x1b[38"), std::string::npos);
  // The size check keeps the test from passing on output that came out nearly empty.
  EXPECT_GT(all.size(), 200u);
  // Any ESC byte in the joined output fails the test, and the whole text is printed so it can be
  // found.
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
}

}  // namespace
}  // namespace tarnwick::cli
