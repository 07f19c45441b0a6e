// Post conversion, cards, error texts, the frame codec and the callback crypto.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bot/feishu/content.h"
#include "bot/feishu/crypto.h"
#include "bot/feishu/event_conn.h"
#include "bot/feishu/frame.h"

namespace tarnwick::bot::feishu {
namespace {

using Json = nlohmann::json;

// Asserts that the conversion succeeded and the zh_cn title is empty, then returns the paragraph
// array.
Json paragraphs(std::string_view text) {
  auto post = PostContent(text);
  EXPECT_TRUE(post.has_value());
  Json j = Json::parse(*post);
  EXPECT_EQ(j["zh_cn"]["title"], "");
  return j["zh_cn"]["content"];
}

TEST(FeishuPost, ConversionCases) {
  struct Case {
    std::string text;
    std::string want;  // the paragraphs as JSON
  };
  // Links become a tags and mentions become at tags. Each line is its own paragraph, CRLF counts
  // as one break, and an empty line or empty text becomes a single-space text node. Bold text and
  // links with an empty label or target stay plain text.
  const Case cases[] = {
      {"see [x](http://e)", R"([[{"tag":"text","text":"see "},{"tag":"a","text":"x","href":"http://e"}]])"},
      {"a\n\nb", R"([[{"tag":"text","text":"a"}],[{"tag":"text","text":" "}],[{"tag":"text","text":"b"}]])"},
      {"crlf\r\nnext", R"([[{"tag":"text","text":"crlf"}],[{"tag":"text","text":"next"}]])"},
      {"hi <at user_id=\"ou_1\">Ann</at>!",
       R"([[{"tag":"text","text":"hi "},{"tag":"at","user_id":"ou_1","user_name":"Ann"},{"tag":"text","text":"!"}]])"},
      {"**bold** [](x) [a]()", R"j([[{"tag":"text","text":"**bold** [](x) [a]()"}]])j"},
      // A mention inside a link's label starts before the link ends and is skipped.
      {"[<at user_id=\"u\">n</at>](http://l) tail",
       R"([[{"tag":"a","text":"<at user_id=\"u\">n</at>","href":"http://l"},{"tag":"text","text":" tail"}]])"},
      {"", R"([[{"tag":"text","text":" "}]])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paragraphs(c.text), Json::parse(c.want)) << c.text;
  }
}

TEST(FeishuPost, WrittenExactlyAsTheJsonLibraryWouldWriteIt) {
  const std::string cases[] = {
      "quotes \" and \\ back\tslash\x01\x1f\x7f",
      "中文 [链接](http://e/?a=1&b=\"2\") <at user_id=\"ou_\\x\">名</at>",
      "\r\n\n",
      "</script> <b> & \u2028",
  };
  for (const std::string& c : cases) {
    auto post = PostContent(c);
    ASSERT_TRUE(post.has_value()) << c;
    // Parsing and dumping must give back the same bytes, so quotes, control characters, non-ASCII
    // text and U+2028 are escaped exactly as the library does.
    EXPECT_EQ(*post, Json::parse(*post).dump()) << c;
  }
}

TEST(FeishuPost, InvalidUTF8FailsSoTheCallerFallsBackToText) {
  // Invalid UTF-8 makes PostContent return nothing, while TextContent still returns JSON with the
  // bad byte replaced.
  EXPECT_FALSE(PostContent("bad \xff byte").has_value());
  EXPECT_EQ(Json::parse(TextContent("bad \xff byte"))["text"], "bad \xEF\xBF\xBD byte");
}

TEST(FeishuCard, KeysSortedAndActionKeepsOnlyActions) {
  InteractiveCard card;
  card.Header = "Approve?";
  card.Elements.push_back({"markdown", "run **ls**", {{"zeta", 1}, {"alpha", Json{{"y", 1}, {"b", 2}}}}});
  card.Elements.push_back({"action", "", {{"actions", Json::array({Json{{"z", 1}, {"a", 2}}})}, {"layout", "flow"}}});
  // Keys in every object come out sorted, and the action element keeps only its actions and tag,
  // dropping layout. The header becomes a plain_text title.
  EXPECT_EQ(CardContent(card),
            R"({"elements":[{"alpha":{"b":2,"y":1},"content":"run **ls**","tag":"markdown","zeta":1},)"
            R"({"actions":[{"a":2,"z":1}],"tag":"action"}],)"
            R"("header":{"title":{"content":"Approve?","tag":"plain_text"}}})");
}

TEST(FeishuCodeError, Texts) {
  // A blank message becomes "unknown error", otherwise the trimmed message is used with the code
  // appended. Code 0 returns the message alone.
  EXPECT_EQ(feishuCodeError(99, "  "), "unknown error (code 99)");
  EXPECT_EQ(feishuCodeError(99991400, " too many "), "too many (code 99991400)");
  EXPECT_EQ(feishuCodeError(0, "ok"), "ok");
}

TEST(FeishuFrame, RoundTripAndUnknownFieldsSkipped) {
  Frame f;
  // A multi-byte seq id, a 40-bit log id, a negative service and a payload holding a NUL check
  // that varints, signed fields and lengths survive the round trip.
  f.SeqID = 300;
  f.LogID = 1ull << 40;
  f.Service = -7;
  f.Method = kMethodData;
  f.Headers = {{"type", "event"}, {"sum", "2"}};
  f.Payload = std::string("bin\0ary", 7);
  f.LogIDNew = "log";
  std::string bytes = EncodeFrame(f);
  // An unknown varint field 15 and an unknown length-delimited field 20 are skipped.
  bytes += std::string("\x78\x05\xa2\x01\x02zz", 7);
  auto back = DecodeFrame(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->SeqID, 300u);
  EXPECT_EQ(back->LogID, 1ull << 40);
  EXPECT_EQ(back->Service, -7);
  EXPECT_EQ(back->Method, kMethodData);
  EXPECT_EQ(back->Headers, f.Headers);
  EXPECT_EQ(back->Payload, f.Payload);
  EXPECT_EQ(back->LogIDNew, "log");
}

TEST(FeishuFrame, MalformedInputFails) {
  const std::string cases[] = {
      std::string("\x08", 1),                  // varint cut short
      std::string("\x42\x05" "ab", 4),         // payload longer than the data
      std::string("\x2a\x03\x0a\x05x", 5),     // header whose key overruns it
      std::string("\x0b", 1),                  // wire type 3 (groups) is not supported
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11),  // varint overflow
  };
  // Each case must fail to decode rather than read past the end or overflow.
  for (const std::string& c : cases) EXPECT_FALSE(DecodeFrame(c).has_value());
}

TEST(FeishuEventConn, ServiceIDFromTheAddress) {
  // service_id is read from the query wherever it sits, and 0 is returned when it is absent.
  EXPECT_EQ(ServiceIDOf("wss://h/ws?device_id=1&service_id=42&x=1"), 42);
  EXPECT_EQ(ServiceIDOf("wss://h/ws?service_id=7"), 7);
  EXPECT_EQ(ServiceIDOf("wss://h/ws?device_id=1"), 0);
}

TEST(FeishuCrypto, DecryptsWhatTheScheme) {
  std::string enc = EncryptCallback("key-1", R"({"a":1})");
  auto plain = DecryptCallback("key-1", enc);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, R"({"a":1})");
  // A wrong key must not give back the original text, whether it fails or yields other bytes.
  EXPECT_FALSE(DecryptCallback("key-2", enc).has_value() && *DecryptCallback("key-2", enc) == R"({"a":1})");
  EXPECT_FALSE(DecryptCallback("key-1", "not base64!").has_value());
  // Well-formed base64 that is not a ciphertext must fail too.
  EXPECT_FALSE(DecryptCallback("key-1", "AAAA").has_value());
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Strings of different length compare unequal, as well as strings that differ in a byte.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  // sha256("1n" "k" "b")
  EXPECT_EQ(CallbackSignature("1", "n", "k", "b").size(), 64u);
}

}  // namespace
}  // namespace tarnwick::bot::feishu
