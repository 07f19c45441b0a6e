/*
 * Checks Split against a table of documents, comparing the metadata map and body of the returned
 * Document with each Case's expected values. The cases pin down several rules. CRLF becomes LF,
 * but a lone CR stays. A byte order mark hides the opening fence. An unclosed block leaves the
 * whole text as body. Keys are lower-cased, quotes are stripped, later keys replace earlier ones,
 * and dash lines after an empty key join into a comma-separated list.
 */
#include "frontmatter/frontmatter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarnwick::frontmatter {
namespace {

using Meta = std::map<std::string, std::string>;

struct Case {
  // Becomes the test's name through the generator lambda below, so it must be unique and hold only
  // letters, digits or underscores.
  const char* name;
  std::string doc;
  // A key whose value ends up empty is absent: with "a: \"\"" and "b: x" only b is expected.
  Meta meta;
  // The text after the closing fence's line feed, with CRLF turned into LF: "---\r\na:
  // 1\r\n---\r\nx\r\ny" expects "x\ny".
  std::string body;
};

class SplitTest : public ::testing::TestWithParam<Case> {};

TEST_P(SplitTest, SplitsHeaderAndBody) {
  const Case& c = GetParam();
  Document d = Split(c.doc);
  // Map equality checks keys and values together, so any extra or missing key fails.
  EXPECT_EQ(d.Meta, c.meta);
  EXPECT_EQ(d.Body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        Case{"NoFrontMatterKeepsTextWithCRLFNormalised", "hello\r\nworld\r\n", {},
             "hello\nworld\n"},
        Case{"LoneCarriageReturnStays", "a\rb\r\n", {}, "a\rb\n"},
        Case{"FenceMayHaveSurroundingBlanks", " \t---  \nname: x\n---\nbody", {{"name", "x"}},
             "body"},
        Case{"ByteOrderMarkIsNotWhiteSpace", "\xEF\xBB\xBF---\nname: x\n---\nbody", {},
             "\xEF\xBB\xBF---\nname: x\n---\nbody"},
        Case{"UnclosedBlockReadsNothing", "---\nname: x\nbody\n", {}, "---\nname: x\nbody\n"},
        Case{"EmptyBlock", "---\n---\nrest\n", {}, "rest\n"},
        Case{"KeyLowerCasedValueKeepsCase", "---\nName: Foo\n---\n", {{"name", "Foo"}}, ""},
        Case{"UnicodeKeyLowerCased", "---\nÄRGER: x\n---\n", {{"ärger", "x"}}, ""},
        Case{"QuotesStrippedAnyMix", "---\na: \"x\"\nb: 'y'\nc: \"'z'\"\n---\n",
             {{"a", "x"}, {"b", "y"}, {"c", "z"}}, ""},
        Case{"OnlyQuotesIsEmpty", "---\na: \"\"\nb: x\n---\n", {{"b", "x"}}, ""},
        Case{"ValueKeepsLaterColons", "---\ntime: 12:30\n---\n", {{"time", "12:30"}}, ""},
        Case{"SpacesInsideQuotesSurvive", "---\nv: \" x \"\n---\n", {{"v", " x "}}, ""},
        Case{"LaterKeyReplaces", "---\na: 1\na: 2\n---\n", {{"a", "2"}}, ""},
        Case{"DashLineWithColonIsListItem", "---\nk:\n- a: b\n---\n", {{"k", "a: b"}}, ""},
        Case{"ListJoined", "---\ntools:\n  - a\n  - 'b'\n---\n", {{"tools", "a, b"}}, ""},
        Case{"ListMayHoldEmptyItem", "---\nk:\n- \"\"\n- x\n---\n", {{"k", ", x"}}, ""},
        Case{"EmptyValueWithoutListIsAbsent", "---\nk:\nother: v\n---\n", {{"other", "v"}}, ""},
        Case{"ListEndsAtNonDashLineWhichIsReadNormally", "---\nk:\n- a\nz: 1\n- b\n---\n",
             {{"k", "a"}, {"z", "1"}}, ""},
        Case{"IndentationMeansNothing", "---\nmetadata:\n  type: project\n---\n",
             {{"type", "project"}}, ""},
        Case{"StrayDashLineWithoutColonIgnored", "---\na: 1\n- stray\n---\n", {{"a", "1"}}, ""},
        Case{"StrayDashLineWithColonIsAKey", "---\na: 1\n- k: v\n---\n",
             {{"a", "1"}, {"- k", "v"}}, ""},
        Case{"LineWithoutColonIgnored", "---\njust text\na: 1\n---\n", {{"a", "1"}}, ""},
        Case{"BodyKeepsFinalLineFeed", "---\na: 1\n---\nline\n", {{"a", "1"}}, "line\n"},
        Case{"ClosingFenceWithoutLineFeedGivesEmptyBody", "---\na: 1\n---", {{"a", "1"}}, ""},
        Case{"CRLFDocument", "---\r\na: 1\r\n---\r\nx\r\ny", {{"a", "1"}}, "x\ny"},
        Case{"EmptyDocument", "", {}, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::frontmatter
