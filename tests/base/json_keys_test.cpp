// Reading a JSON object the way Go's decoder fills a record: keys that differ only in case
// name one field, and the last of them in the text wins.
#include "base/json_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::base {
namespace {

TEST(JsonFieldsTest, LastCaseVariantWinsAtEveryLevel) {
  struct Case {
    std::string text, want;  // want: the value re-encoded
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","NAME":"b"})", R"({"NAME":"b"})"},
      {R"({"NAME":"b","name":"a"})", R"({"name":"a"})"},
      {R"({"name":"a","NAME":"b","name":"c"})", R"({"name":"c"})"},
      {R"({"Name":1,"name":2,"NAME":3,"other":4})", R"({"NAME":3,"other":4})"},
      {R"({"name":"a","name":"b"})", R"({"name":"b"})"},
      {R"({"x":[{"k":1,"K":2},{"K":3,"k":4}]})", R"({"x":[{"K":2},{"k":4}]})"},
      {R"({"o":{"a":{"Z":1,"z":2}},"O":{"a":1}})", R"({"O":{"a":1}})"},
      {R"({"o":{"a":{"Z":1,"z":2}}})", R"({"o":{"a":{"z":2}}})"},
      // Only case variants are folded: other keys stay as written.
      {R"({"a":1,"A_":2,"b":3})", R"({"A_":2,"a":1,"b":3})"},
      {"{\"k\xff\":1,\"K\xff\":2}", "{\"K\xEF\xBF\xBD\":2}"},
      {R"([{"a":1,"A":2}])", R"([{"A":2}])"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseJsonFields(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(JsonEncode(*v, false), c.want);
  }
}

TEST(JsonFieldsTest, FailuresAreTheReadersFailures) {
  for (std::string text : {"", "{", "{\"a\":1,\"A\":", "[1,]", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(text);
    auto v = ParseJsonFields(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), ParseJson(text).error().message());
  }
}

TEST(JsonFieldsTest, FindFieldIgnoresAsciiCaseOnly) {
  auto v = ParseJsonFields(R"({"Command":"rm","file_path":"a","\u212Aey":"kelvin"})");
  ASSERT_TRUE(v.has_value());
  struct Case {
    std::string key;
    const char* want;  // nullptr: not found
  };
  const std::vector<Case> cases = {
      {"command", "rm"},  {"COMMAND", "rm"},     {"Command", "rm"}, {"file_path", "a"},
      {"FILE_PATH", "a"}, {"filepath", nullptr}, {"key", nullptr},  {"comman", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const nlohmann::json* got = FindField(*v, c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(FindField(nlohmann::json::array(), "a"), nullptr);
  EXPECT_EQ(FindField(nlohmann::json("a"), "a"), nullptr);
}

}  // namespace
}  // namespace tarnwick::base
