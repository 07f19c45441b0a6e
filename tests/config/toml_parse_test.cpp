// The TOML reader's input check: characters that are never valid outside a string or
// comment are refused before the library sees them (it mishandles some of them), and
// everything else reaches the library unchanged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/decode.h"

namespace tarnwick::config {
namespace {

using namespace std::string_literals;

TEST(ParseTOMLTest, BareControlAndNonAsciiCharactersAreRefusedWithTheirPlace) {
  struct Case {
    std::string text, want;
  };
  // The "s" suffix builds each text as a std::string with its full length, so the embedded NUL of
  // the first case is kept instead of ending the text.
  const std::vector<Case> cases = {
      {"[\0"s, "toml: line 1 column 2: control character U+0000 is not allowed here"},
      {"[\x1f"s, "toml: line 1 column 2: control character U+001F is not allowed here"},
      {"a = 1\n\xc2\xa5"s,
       "toml: line 2 column 1: a non-ASCII character is allowed only in a string or a comment"},
      {"k = \"\xc3\xa9\" \xe2\x82\xac"s,
       "toml: line 1 column 9: a non-ASCII character is allowed only in a string or a comment"},
      {"x = '''\n'''\n[t\x7f]"s,
       "toml: line 3 column 3: control character U+007F is not allowed here"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the bytes, so a failing case shows which control or non-ASCII
    // character it held.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto t = ParseTOML(c.text, "tarnwick.toml");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
  }
}

// Non-ASCII bytes inside every string form, in comments and in a quoted table name must pass the
// check and reach the library unchanged.
TEST(ParseTOMLTest, NonAsciiInStringsAndCommentsStillParses) {
  // The "#" inside the basic string, the escaped quote and the quotes inside the multi-line
  // strings test whether the check tracks where strings start and end.
  const std::string text =
      "# caf\xc3\xa9 \xe2\x82\xac\n"
      "a = \"\xc2\xa5 \\\" # not a comment\"\n"
      "b = 'lit \xc3\xa9'\n"
      "c = \"\"\"\nml \"\" \xc3\xa9\n\"\"\"\"\n"
      "d = '''\n'' \xe2\x82\xac'''\n"
      "[\"t\xc3\xa9\"]\n"
      "e = 1 # \xc3\xa9\n";
  auto t = ParseTOML(text, "tarnwick.toml");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->at_path("a").value_or(""s), "\xc2\xa5 \" # not a comment");
  // TOML drops the newline right after the opening """, and in the closing """" the first quote is
  // content, so the value ends in a newline and a quote.
  EXPECT_EQ(t->at_path("c").value_or(""s), "ml \"\" \xc3\xa9\n\"");
  EXPECT_EQ(t->at_path("d").value_or(""s), "'' \xe2\x82\xac");
  // The quoted table name "té" becomes a key of its own, and e is found beneath it.
  EXPECT_EQ((*t)["t\xc3\xa9"]["e"].value_or(0), 1);
}

// An unterminated array contains no refused character, so the library's own message comes through
// with the "toml: line " prefix and without the refusal wording.
TEST(ParseTOMLTest, OtherErrorsKeepTheReadersText) {
  auto t = ParseTOML("x = [\n", "tarnwick.toml");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().message().starts_with("toml: line ")) << t.error().message();
  EXPECT_EQ(t.error().message().find("not allowed here"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::config
