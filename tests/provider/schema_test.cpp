#include <gtest/gtest.h>

#include "provider/schema.h"

namespace tarnwick::provider {
namespace {

TEST(CanonicalizeSchemaTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"({"type":"object"})"},
      {"not json {", "not json {"},
      {R"({ "type" : "object", "required": ["b","a"], "properties": {"b":{"type":"string"},"a":{"type":"integer","minimum":1.0}} })",
       R"({"properties":{"a":{"minimum":1,"type":"integer"},"b":{"type":"string"}},"required":["a","b"],"type":"object"})"},
      {R"({"description":"<tag> & more"})", R"({"description":"\u003ctag\u003e \u0026 more"})"},
      {R"({"dependentRequired":{"x":["z","y"]},"items":[{"required":["d","c"]}]})",
       R"({"dependentRequired":{"x":["y","z"]},"items":[{"required":["c","d"]}]})"},
      {R"({"enum":["b","a"],"default":0.5,"big":1e21})", R"({"big":1e+21,"default":0.5,"enum":["b","a"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeSchema(c.in), c.want) << c.in;
}

// These are two spellings of one schema, differing in key order, required order and white space;
// both must produce identical bytes.
TEST(CanonicalizeSchemaTest, EquivalentSchemasGiveSameBytes) {
  std::string a = R"({"type":"object","properties":{"b":{},"a":{}},"required":["b","a"]})";
  std::string b = "{\n  \"required\": [\"a\", \"b\"],\n  \"properties\": {\"a\": {}, \"b\": {}},\n  \"type\": \"object\"\n}";
  EXPECT_EQ(CanonicalizeSchema(a), CanonicalizeSchema(b));
}

}  // namespace
}  // namespace tarnwick::provider
