/*
 * Checks tokenizeArgs against a table of input lines and the exact words each must split into,
 * covering blanks, both quote kinds, the lack of an escape character, unclosed quotes, CJK text
 * and invalid UTF-8.
 */
#include "cli/chat/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::cli {
namespace {

TEST(TokenizeArgs, SplitsLikeTheChatCommandsExpect) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> want;
  };
  // Only space and tab separate words. A line feed is word text, and each quote kind treats the
  // other kind as a literal character.
  const Case cases[] = {
      {"empty line", "", {}},
      {"only blanks", " \t  ", {}},
      {"spaces and tabs", "  /theme\tdark \t x  ", {"/theme", "dark", "x"}},
      {"line feed inside a word", "a\nb c", {"a\nb", "c"}},
      {"line feed alone is a word", "a \n b", {"a", "\n", "b"}},
      {"double quotes keep blanks", "add \"my server\" x", {"add", "my server", "x"}},
      {"single quotes keep blanks", "add 'a\tb' x", {"add", "a\tb", "x"}},
      {"the other quote is literal", "\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"no escape character", "\"a\\\" b", {"a\\", "b"}},
      {"quotes glue to text", "a\"\"b x\"y z\"w", {"ab", "xy zw"}},
      {"empty pair is an empty word", "a \"\" ''", {"a", "", ""}},
      {"unclosed quote runs to the end", "a \"b  c", {"a", "b  c"}},
      {"unclosed quote right at the end", "a '", {"a", ""}},
      {"CJK words", "切换 主题\t深色", {"切换", "主题", "深色"}},
      {"CJK inside quotes", "\"你 好\"世界", {"你 好世界"}},
      {"invalid UTF-8 becomes U+FFFD", "a\xff b", {"a\xEF\xBF\xBD", "b"}},
  };
  for (const Case& c : cases) {
    // The case name goes into the failure message so that the failing row can be found.
    EXPECT_EQ(tokenizeArgs(c.line), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::cli
