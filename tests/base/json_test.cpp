/*
 * Tests JSON helpers meant to match Go's encoding/json in output and in error messages. JsonQuote,
 * GoJsonFloat, JsonWriter, JsonEncode and JsonIndent cover writing; ParseJson, ValidJson,
 * JsonUnquote and CheckJsonDepth cover reading. Several tests run two readers on the same input,
 * or compare ValidJson with nlohmann::json::accept, so that they judge text alike. Later tests pin
 * down NUL bytes, nesting past kMaxJsonDepth and invalid UTF-8, and check that writing deep values
 * does not recurse.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::base {
namespace {

TEST(JsonTest, QuoteMatchesGoEncodingJson) {
  struct Case {
    std::string in, htmlSafe, plain;
  };
  const std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {"plain text / slash", R"("plain text / slash")", R"("plain text / slash")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x0B\x1F", 4), R"("\u0000\u0001\u000b\u001f")",
       R"("\u0000\u0001\u000b\u001f")"},
      {"\x7F", "\"\x7F\"", "\"\x7F\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")", R"("<a>&b")"},
      {"<compaction-summary>", R"("\u003ccompaction-summary\u003e")", R"("<compaction-summary>")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"hello\xFFworld", R"("hello\ufffdworld")", R"("hello\ufffdworld")"},
      {"\xFF\xFF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xFF\xAA\x9E", "\"\xE6\x97\xA5\xE6\x9C\xAC\\ufffd\\ufffd\\ufffd\"",
       "\"\xE6\x97\xA5\xE6\x9C\xAC\\ufffd\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\"",
       "\"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    // PrintToString shows non-printing input bytes readably in the failure message.
    EXPECT_EQ(JsonQuote(c.in), c.htmlSafe) << testing::PrintToString(c.in);
    EXPECT_EQ(JsonQuote(c.in, false), c.plain) << testing::PrintToString(c.in);
  }
}

TEST(JsonTest, GoJsonFloat) {
  struct Case {
    double in;
    std::string want;
  };
  // Shortest round-trip digits, in plain decimal from 1e-6 up to below 1e21 and in exponent form
  // outside that range, with a signed exponent and no padding (1e-7, 1e+21); the sign of zero is
  // kept.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},  // shortest digits, not exact value
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(GoJsonFloat(c.in), c.want) << c.want;
}

TEST(JsonTest, WriterPlacesCommasAndColons) {
  JsonWriter w;
  // clang-format off
  w.BeginObject()
      .Key("role").String("user")
      .Key("n").Int(-42)
      .Key("big").Uint(std::numeric_limits<uint64_t>::max())
      .Key("f").Double(2.5)
      .Key("nan").Double(std::nan(""))
      .Key("inf").Double(std::numeric_limits<double>::infinity())
      .Key("ok").Bool(true)
      .Key("none").Null()
      .Key("raw").Raw(R"({"x":[1,2]})")
      .Key("empty_raw").Raw("")
      .Key("list").BeginArray()
          .Int(1)
          .BeginObject().EndObject()
          .BeginArray().EndArray()
          .BeginArray().String("a").String("<b>").EndArray()
      .EndArray()
      .Key("k<&>").BeginObject().Key("inner").Bool(false).EndObject()
      .EndObject();
  // clang-format on
  EXPECT_EQ(w.str(),
            R"({"role":"user","n":-42,"big":18446744073709551615,"f":2.5,"nan":null,)"
            R"("inf":null,"ok":true,"none":null,"raw":{"x":[1,2]},"empty_raw":null,)"
            R"("list":[1,{},[],["a","\u003cb\u003e"]],"k\u003c\u0026\u003e":{"inner":false}})");
  // A lone scalar is a whole document; passing false to the constructor turns off the HTML
  // escaping of <, > and &.
  EXPECT_EQ(JsonWriter().Int(7).str(), "7");
  EXPECT_EQ(JsonWriter(false).String("<&>").str(), R"("<&>")");
}

TEST(JsonTest, EncodeSortsKeysByBytesAndKeepsNumberKinds) {
  nlohmann::json v = {
      {"z", 1},
      {"\xC3\xA9", "accent"},  // byte 0xC3 sorts after every ASCII key
      {"A", nlohmann::json::array({1.0, 0.5, -3, 1e-7, nullptr, true})},
      {"a", {{"y", "x\xFF"}, {"b", nlohmann::json::object()}}},
      {"u", std::numeric_limits<uint64_t>::max()},
      {"i", std::numeric_limits<int64_t>::min()},
  };
  // Keys sort by byte at every level: "A" (0x41) comes before "a" (0x61), and "b" before "y"
  // inside "a". 1.0 is written as 1, and the int64 minimum and uint64 maximum come out exact.
  EXPECT_EQ(JsonEncode(v), R"({"A":[1,0.5,-3,1e-7,null,true],"a":{"b":{},"y":"x\ufffd"},)"
                           R"("i":-9223372036854775808,"u":18446744073709551615,"z":1,")"
                           "\xC3\xA9"
                           R"(":"accent"})");
  EXPECT_EQ(JsonEncode(nlohmann::json("<")), R"("\u003c")");
  EXPECT_EQ(JsonEncode(nlohmann::json("<"), false), R"("<")");
  // Binary values are written as base64 strings.
  EXPECT_EQ(JsonEncode(nlohmann::json::binary({0x00, 0xFF, 0x10, 0x41})), R"("AP8QQQ==")");
}

TEST(JsonTest, IndentLikeMarshalIndent) {
  struct Case {
    std::string in, indent, want;
  };
  // Empty containers stay {} and [], keys get ": ", and string contents are untouched; an empty
  // indent still puts each element on its own line.
  const std::vector<Case> cases = {
      {"{}", "  ", "{}"},
      {" [ ] ", "  ", "[]"},
      {"42", "  ", "42"},
      {R"({"a":1,"b":[true,null,{}],"c":{"d":"x, y: {z}"}})", "  ",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    {}\n  ],\n  \"c\": {\n"
       "    \"d\": \"x, y: {z}\"\n  }\n}"},
      {"{ \"q\" :\t\"a\\\"[b\" ,\n \"e\": [ ] }", "\t", "{\n\t\"q\": \"a\\\"[b\",\n\t\"e\": []\n}"},
      {"[[1],[2,3]]", "", "[\n[\n1\n],\n[\n2,\n3\n]\n]"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonIndent(c.in, c.indent), c.want) << c.in;
  for (std::string bad : {"", "{", R"({"a":1,})", "[1] [2]", "{'a':1}"}) {
    // Text that does not parse as one value is returned unchanged rather than partly indented.
    EXPECT_EQ(JsonIndent(bad), bad) << bad;
  }
}

TEST(JsonTest, ParseReportsErrorsAsValues) {
  auto ok = ParseJson(R"( {"a": [1, 2.5, "x"], "b": {"c": null}} )");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)["a"][0].get<int64_t>(), 1);
  EXPECT_EQ((*ok)["a"][1].get<double>(), 2.5);
  EXPECT_TRUE((*ok)["b"]["c"].is_null());

  auto dup = ParseJson(R"({"k": 1, "k": 2})");
  ASSERT_TRUE(dup.has_value());
  // With a repeated key, the last value wins.
  EXPECT_EQ(dup->at("k").get<int>(), 2);

  // Each failure must carry the "invalid JSON: " prefix and none of nlohmann's own exception text;
  // a byte-order mark and a raw newline inside a string are both refused.
  for (std::string bad :
       {"", "   ", "{", R"({"a":})", "[1,]", "1 2", "nul", "\"a\nb\"", "\xEF\xBB\xBF{}"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(bad);
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
  }
}

// Both readers of a string literal: the parser and JsonUnquote, which decodes one literal
// without a tree.
TEST(JsonTest, ParseReadsWhatGoReadsAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},                                      // invalid UTF-8 byte
      {R"("\ud800")", fffd},                                   // lone high surrogate
      {R"("\udc00x")", fffd + "x"},                            // lone low surrogate
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},  // high, then a valid pair
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},               // valid pair untouched
      {R"("\\ud800")", "\\ud800"},                             // an escaped backslash
      {R"("\"\ud800")", "\"" + fffd},
      {R"("a\tb\nc\r\b\f\/\\\"")", "a\tb\nc\r\b\f/\\\""},   // every short escape
      {R"("\u003cp\u003e \u00e9 \u20AC")", "<p> \xC3\xA9 \xE2\x82\xAC"},  // \u escapes
      {"\"\xC3\xA9\xE2\x82\xAC\xC3\"", "\xC3\xA9\xE2\x82\xAC" + fffd},      // a rune cut short
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
    EXPECT_TRUE(ValidJson(c.in)) << c.in;
    // JsonUnquote has to produce the same bytes as the parser, and ValidJson must accept what the
    // parser accepts.
    EXPECT_EQ(JsonUnquote(c.in), c.want) << c.in;
  }
  // Outside strings a replaced byte is still a syntax error.
  EXPECT_FALSE(ParseJson("[1,\xFF]").has_value());
}

TEST(JsonTest, ValidJsonNeedsExactlyOneValue) {
  for (std::string good : {"0", " {} ", "\n[1, {\"a\": null}]\t", R"("x")", "-1.5e3", "true"}) {
    EXPECT_TRUE(ValidJson(good)) << good;
  }
  // Leading zeros, a trailing dot, NaN, single quotes, a byte-order mark and a second value are
  // all refused.
  for (std::string bad :
       {"", " ", "{} {}", "[1", "01", "1.", "{\"a\"}", "tru", "\xEF\xBB\xBF[]", "'x'", "NaN"}) {
    EXPECT_FALSE(ValidJson(bad)) << testing::PrintToString(bad);
  }
}

// ValidJson reads in place; on ASCII text it must judge as the parser does.
TEST(JsonTest, ValidJsonAgreesWithTheParser) {
  const std::vector<std::string> texts = {
      "0", "-0", "-", "--1", "01", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+",
      "-1.25e-3", "1.e3", "+1", "true", "tru", "truex", "nul", "null", "false", "False",
      R"("")", R"(")", R"("\")", R"("\\")", R"("\/")", R"("\x")", R"("\u12")", R"("\u12G4")",
      R"("\u00e9\n\t")", "\"a\tb\"", "\"a\x1f\"", "\"a\x7f\"", "[]", "[ ]",
      "[1,]", "[,1]", "[1 2]", "[1,2]", "[[[]]]", "[[]", "[]]", "{}", "{ }", R"({"a"})",
      R"({"a":})", R"({"a":1,})", R"({"a":1 "b":2})", R"({"a":1,"b":[{"c":null}]})",
      R"({a:1})", R"({"a" : 1 , "b" : 2})", R"({"a":1}})", R"([{"a":[1,{"b":"}"}]}])", "{,}",
      "[1]x", " [1] ", "\t\r\n1\n", "1 2", "", "   ", "{\"a\":1]", "[1}", "[\"x\":1]",
  };
  for (const std::string& t : texts) {
    // nlohmann::json::accept is the reference here, since on ASCII text the two must agree.
    EXPECT_EQ(ValidJson(t), nlohmann::json::accept(t)) << testing::PrintToString(t);
  }
}

// nlohmann's reader ends its input at a NUL; both readers here take every byte they are
// given, so a NUL anywhere is an error with Go's words for where it stands.
TEST(JsonTest, NulByteIsAnErrorWhereverItStands) {
  using namespace std::string_literals;
  struct Case {
    std::string in, where;
  };
  const std::vector<Case> cases = {
      {"1\0x"s, "after top-level value"},
      {"{\"a\":1}\0{{{"s, "after top-level value"},
      {"\0"s, "looking for beginning of value"},
      {" [\0]"s, "looking for beginning of value"},
      {"[1\0]"s, "after array element"},
      {"{\0}"s, "looking for beginning of object key string"},
      {"{\"a\"\0:1}"s, "after object key"},
      {"{\"a\":\0}"s, "looking for beginning of value"},
      {"{\"a\":1\0}"s, "after object key:value pair"},
      {"{\"a\":1,\0}"s, "looking for beginning of object key string"},
      {"\"a\0\""s, "in string literal"},
      {"[tr\0]"s, "in literal true (expecting 'u')"},
      {"-\0"s, "in numeric literal"},
      {"1.\0"s, "after decimal point in numeric literal"},
      {"1e\0"s, "in exponent of numeric literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_FALSE(ValidJson(c.in));
    auto r = ParseJson(c.in);
    ASSERT_FALSE(r.has_value());
    // The message names the byte as '\x00', followed by Go's phrase for the state the reader was
    // in.
    EXPECT_EQ(r.error().message(), "invalid JSON: invalid character '\\x00' " + c.where);
  }
  // An error before the NUL is the one reported.
  auto earlier = ParseJson("[x\0]"s);
  ASSERT_FALSE(earlier.has_value());
  // 'x' is invalid before the NUL is reached, so the message must not mention x00.
  EXPECT_EQ(earlier.error().message().find("x00"), std::string::npos) << earlier.error().message();
}

TEST(JsonTest, IndentNeverReadsPastItsInput) {
  using namespace std::string_literals;
  // Once trusted by the validity check, a string cut by a NUL ended in a lone backslash.
  for (std::string in : {"1\0\"\\"s, "\"\\"s, "[\"a\\\""s}) {
    EXPECT_EQ(JsonIndent(in), in) << testing::PrintToString(in);
  }
}

// n arrays (or objects holding one member each) around a 0.
std::string nested(size_t n, char open) {
  std::string out;
  // An object level is "{\"k\":" (5 bytes) plus a closing '}', so 6 bytes per level plus one for
  // the '0'.
  out.reserve(n * 6 + 1);
  for (size_t i = 0; i < n; ++i) out += open == '[' ? "[" : "{\"k\":";
  out += '0';
  out.append(n, open == '[' ? ']' : '}');
  return out;
}

TEST(JsonTest, NestingPastTheLimitIsRefusedAsGoRefusesIt) {
  const size_t limit = kMaxJsonDepth;
  // Pinning the limit makes any change to kMaxJsonDepth show up here.
  ASSERT_EQ(limit, 10'000u);
  struct Case {
    size_t depth;
    char open;
    bool ok;
  } cases[] = {
      {limit, '[', true},      {limit, '{', true},      {limit + 1, '[', false},
      {limit + 1, '{', false}, {1'000'000, '[', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << c.open);
    std::string text = nested(c.depth, c.open);
    auto parsed = ParseJson(text);
    EXPECT_EQ(ValidJson(text), c.ok);
    EXPECT_EQ(CheckJsonDepth(text).has_value(), c.ok);
    if (c.ok) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      // Writing the deepest accepted value back walks it without recursion.
      EXPECT_EQ(JsonEncode(*parsed), text);
      continue;
    }
    ASSERT_FALSE(parsed);
    // The error names the opening character that crossed the limit.
    EXPECT_EQ(parsed.error().message(),
              std::string("invalid JSON: invalid character '") + c.open + "' exceeded max depth");
  }
}

TEST(JsonTest, DepthCheckReadsStringsAsText) {
  // kMaxJsonDepth + 5 brackets would exceed the limit if they were counted.
  std::string brackets(kMaxJsonDepth + 5, '[');
  // Brackets inside strings, escaped quotes included, do not nest.
  for (std::string text :
       {"\"" + brackets + "\"", "[\"\\\"" + brackets + "\"]", "{\"" + brackets + "\":1}"}) {
    EXPECT_TRUE(CheckJsonDepth(text)) << text.substr(0, 8);
    EXPECT_TRUE(ParseJson(text)) << text.substr(0, 8);
  }
  // Closing brackets give levels back, so many shallow values are fine.
  std::string wide;
  // 30,000 "[]" pairs inside one outer array reach a depth of only 2.
  for (size_t i = 0; i < 3 * kMaxJsonDepth; ++i) wide += "[]";
  EXPECT_TRUE(CheckJsonDepth("[" + wide + "]"));
}

TEST(JsonTest, EncodeWalksValuesBuiltInMemoryAtAnyDepth) {
  // Values built in memory are not bounded by the parser; the writer must not recurse.
  nlohmann::json v = 1;
  // 200,000 levels, twenty times the parse limit; each level is moved in, not copied.
  for (int i = 0; i < 200'000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string out = JsonEncode(v);
  EXPECT_EQ(out, std::string(200'000, '[') + "1" + std::string(200'000, ']'));
}

}  // namespace
}  // namespace tarnwick::base
