#include "base/json_raw.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::base
