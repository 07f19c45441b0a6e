/*
 * Tests three readers that take raw text out of a JSON document without building a tree.
 * JsonRawMembers lists the top-level members, JsonRawField picks one member by name, and
 * JsonRawElements lists the elements of a top-level array. Returned values are compared with the
 * exact source spans, so inner spacing and brackets or quotes inside strings must survive; a
 * top-level value of the wrong kind, or empty input, yields nothing.
 */
#include "base/json_raw.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

TEST(JsonRawMembers, KeepsValuesAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {R"({"a": {"x" : [1, "]}"]} , "b":"s\"}", "c":-1.5e3,"d":null})",
       {{"a", R"({"x" : [1, "]}"]})"}, {"b", R"("s\"}")"}, {"c", "-1.5e3"}, {"d", "null"}}},
      {R"( { "k\u0041\"":true, "k":1, "k":2 } )", {{"kA\"", "true"}, {"k", "1"}, {"k", "2"}}},
      {"{}", {}},
      {"[1,2]", {}},
      {"\"text\"", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const RawMember& m : JsonRawMembers(c.text)) got.emplace_back(m.name, std::string(m.raw));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(JsonRawField, FindsAMemberAsTheRecordReadersDo) {
  struct Case {
    std::string text, field;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"result": {"a": [1]}, "id": 3})", "result", R"({"a": [1]})"},
      {R"({"result": 1, "result": 2})", "result", "2"},               // the last of a name
      {R"({"Result": 1, "RESULT": 2})", "result", "1"},               // else the first folded
      {R"({"RESULT": 1, "result": 2, "Result": 3})", "result", "2"},  // exact before folded
      {R"({"results": 1})", "result", std::nullopt},
      {R"([{"result": 1}])", "result", std::nullopt},
      {"null", "result", std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases fix the rule: the last exact match wins; otherwise the first case-insensitive
    // match. For {"RESULT":1,"result":2,"Result":3} the exact "result" gives 2.
    auto got = JsonRawField(c.text, c.field);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.text;
  }
}

TEST(JsonRawElements, KeepsElementsAsWritten) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"([ {"a": "],"} , [1, [2]],"s\"]", null,-1.5e3 ,true ])",
       {R"({"a": "],"})", "[1, [2]]", R"("s\"]")", "null", "-1.5e3", "true"}},
      {" [] ", {}},
      {"[[]]", {"[]"}},
      {R"({"a": 1})", {}},
      {"3", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Each element is a view into c.text with surrounding whitespace trimmed and inner spacing
    // kept, so "[1, [2]]" stays as written.
    for (std::string_view e : JsonRawElements(c.text)) got.emplace_back(e);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::base
