// The strict single-pass JSON reader behind the stream decoder: syntax, strings, numbers
// and type errors, and agreement with the general JSON reader on mutated inputs.
#include "provider/openai/json_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json.h"

namespace tarnwick::provider::openai {
namespace {

using Kind = JsonReader::Kind;

// Reads {"s": <string>, "n": <int>} leniently and reports "s=<..> n=<..>" or the error.
std::string readRecord(std::string_view text) {
  // A reader over text. Errors are not returned by each call but collected and read once through
  // Err().
  JsonReader r(text);
  std::string s = "-";
  int64_t n = -1;
  // Peek reports the next value's kind without consuming it. A non-object records a type mismatch
  // naming "record" instead of being read.
  if (r.Peek() == Kind::kObject) {
    r.BeginObject();
    // NextMember yields each key in turn and returns false at the end of the object.
    for (std::string_view k; r.NextMember(k);) {
      if (k == "s") {
        // Text and Int take the key so that a type error can name the field. A null leaves the
        // target unchanged, as the all-null case shows with "s=- n=-1".
        r.Text(k, s);
      } else if (k == "n") {
        r.Int(k, n);
      } else {
        r.Skip();
      }
    }
  } else {
    r.Mismatch("", "record");
  }
  // End requires that nothing but white space follows the top-level value, which the trailing " x"
  // case violates.
  r.End();
  if (base::Error e = r.Err()) return "error:" + e.message();
  return "s=" + s + " n=" + std::to_string(n);
}

TEST(JsonReader, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"s":"plain","n":42})", "s=plain n=42"},
      {R"(  {"n" : -7 , "s" : "a\"b\\c\/d\b\f\n\r\t" }  )", "s=a\"b\\c/d\b\f\n\r\t n=-7"},
      {R"({"s":"\u00e9\u4e2d\ud83d\ude00"})", "s=é中😀 n=-1"},
      {R"({"s":"\ud800x"})", "s=\xEF\xBF\xBDx n=-1"},
      {R"({"s":"\udc00\ud800\udc00"})", "s=\xEF\xBF\xBD\xF0\x90\x80\x80 n=-1"},
      {"{\"s\":\"a\xFF\xC3\"}", "s=a\xEF\xBF\xBD\xEF\xBF\xBD n=-1"},
      {R"({"\u0073":"escaped key"})", "s=escaped key n=-1"},
      {R"({"s":null,"n":null})", "s=- n=-1"},
      {R"({"s":"first","s":"last"})", "s=last n=-1"},
      {R"({"other":{"deep":[1,2.5e-3,true,false,null,{"x":[]}]},"n":0})", "s=- n=0"},
      {R"({})", "s=- n=-1"},
      {R"({"s":5})", "error:json: cannot unmarshal number into field \"s\" of type string"},
      {R"({"n":"5"})", "error:json: cannot unmarshal string into field \"n\" of type int"},
      {R"({"n":1.5})", "error:json: cannot unmarshal number 1.5 into field \"n\" of type int"},
      {R"({"n":1e2})", "error:json: cannot unmarshal number 1e2 into field \"n\" of type int"},
      {R"({"n":99999999999999999999})",
       "error:json: cannot unmarshal number 99999999999999999999 into field \"n\" of type int"},
      {R"({"n":true,"s":"later fields still read"})",
       "error:json: cannot unmarshal bool into field \"n\" of type int"},
      {R"({"s":5,"x":})", "error:invalid character '}' looking for beginning of value"},
      {R"([1])", "error:json: cannot unmarshal array into a value of type record"},
      {"", "error:unexpected end of JSON input"},
      {"   ", "error:unexpected end of JSON input"},
      {R"({"s":"open)", "error:unexpected end of JSON input"},
      {R"({"s":"a"} x)", "error:invalid character 'x' after top-level value"},
      {R"({"s":"a",})", "error:invalid character '}' looking for beginning of object key string"},
      {R"({"s" "a"})", "error:invalid character '\"' after object key"},
      {R"({"n":01})", "error:invalid character '1' after object key:value pair"},
      {R"({"n":-})", "error:invalid character '}' in numeric literal"},
      {R"({"n":1.})", "error:invalid character '}' after decimal point in numeric literal"},
      {R"({"s":"\x"})", "error:invalid character 'x' in string escape code"},
      {R"({"s":"\u12g4"})", "error:invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"s\":\"tab\there\"}", "error:invalid character '\\x09' in string literal"},
      {R"({"x":tru})", "error:invalid character '}' in literal true (expecting 'e')"},
      {R"({"x":[1,]})", "error:invalid character ']' looking for beginning of value"},
      {R"({"x":[1 2]})", "error:invalid character '2' after array element"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readRecord(c.in), c.want) << c.in;
  }
}

// The record's own object is one level, so a member nested n deep makes n + 1 in all.
std::string nestedMember(size_t n, char open = '[') {
  char close = open == '[' ? ']' : '}';
  std::string value;
  // Arrays nest as bare "[", but an object level needs a key, so it opens as {"k": and the
  // innermost holds 0 to stay valid. For n=2 with '{' this builds {"x":{"k":{"k":0}},"n":1}.
  for (size_t i = 0; i < n; ++i) value += open == '[' ? "[" : "{\"k\":";
  value += open == '[' ? "" : "0";
  value += std::string(n, close);
  // The trailing "n":1 proves the reader resumed after the nested value: success reads as n=1.
  return "{\"x\":" + value + ",\"n\":1}";
}

// limit - 1 levels inside the record make limit in all and pass. limit inside makes limit + 1 and
// fails, naming the opening character. A million levels fail with the same message.
TEST(JsonReader, NestingIsBoundedAtTheGeneralLimitWithoutRecursion) {
  const size_t limit = base::kMaxJsonDepth;
  struct Case {
    size_t depth;
    char open;
    std::string want;
  } cases[] = {
      {limit - 1, '[', "s=- n=1"},
      {limit - 1, '{', "s=- n=1"},
      {limit, '[', "error:invalid character '[' exceeded max depth"},
      {limit, '{', "error:invalid character '{' exceeded max depth"},
      {1'000'000, '[', "error:invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.depth << c.open);
    EXPECT_EQ(readRecord(nestedMember(c.depth, c.open)), c.want);
  }
  // The depth counts the containers the caller opened: two here, so the nesting that one
  // record object allows is one level too deep.
  std::string wrapped = "{\"a\":{\"x\":" + std::string(limit - 1, '[') +
                        std::string(limit - 1, ']') + "}}";
  // Here the caller opens two objects before Skip meets limit - 1 arrays: 2 + limit - 1 = limit +
  // 1 levels, one past the limit.
  JsonReader r(wrapped);
  r.BeginObject();
  std::string_view k;
  ASSERT_TRUE(r.NextMember(k));
  r.BeginObject();
  ASSERT_TRUE(r.NextMember(k));
  r.Skip();
  EXPECT_EQ(r.Err().message(), "invalid character '[' exceeded max depth");

  // Input that runs out inside open nesting reports end of input.
  std::string unclosed = "{\"x\":" + std::string(2000, '[');
  EXPECT_EQ(readRecord(unclosed), "error:unexpected end of JSON input");
}

// The reader must accept exactly the texts the general reader accepts, and decode the
// same strings, however the input is damaged.
TEST(JsonReader, AgreesWithTheGeneralReaderOnMutations) {
  // The seeds use escapes, nested containers, every literal and several number forms, so mutations
  // reach each part of the grammar.
  const std::vector<std::string> seeds = {
      R"({"choices":[{"index":0,"delta":{"content":"a\"b\u00e9\n","tool_calls":[{"index":1,"id":"x"}]},"finish_reason":null}],"usage":{"prompt_tokens":12,"x":[1.5e3,-0,true,false,null]}})",
      R"({"s":"\ud83d\ude00 <b> & \\","n":-12,"o":{},"a":[],"e":{"message":"m"}})",
  };
  // Edits draw from JSON punctuation, digits, letters of the literals, white space and a few raw
  // bytes, so that many mutants stay close to valid.
  const std::string alphabet = "{}[]\":,\\u0123456789.eE+-tfnrlsa \t\n\xC3\xA9\xFF\x01";
  // A fixed seed keeps the mutants the same on every run.
  std::mt19937 rng(20240611);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % seeds.size()];
    // One to three edits per mutant, each a deletion, an insertion or a replacement at a random
    // position.
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s.erase(at, 1);
          break;
        case 1:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          s[at] = alphabet[rng() % alphabet.size()];
      }
    }
    JsonReader r(s);
    // Skip followed by End validates the whole text as one value, with no typed reads involved.
    r.Skip();
    r.End();
    bool ours = !r.Err();
    auto general = base::ParseJson(s);
    ASSERT_EQ(ours, general.has_value()) << s << "\nours: " << r.Err().message();
    // Only objects whose "s" is a string get the typed comparison, and checked counts them.
    if (!general || !general->is_object()) continue;
    auto it = general->find("s");
    if (it == general->end() || !it->is_string()) continue;
    JsonReader typed(s);
    typed.BeginObject();
    std::string got;
    for (std::string_view k; typed.NextMember(k);) {
      if (k == "s") {
        typed.Text(k, got);
      } else {
        typed.Skip();
      }
    }
    EXPECT_EQ(got, it->get<std::string>()) << s;
    ++checked;
  }
  // Ensures enough mutants survived as objects with a string "s" for the string comparison to mean
  // something.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace tarnwick::provider::openai
