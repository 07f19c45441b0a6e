/*
 * Tests for the provider message layer: the exact JSON bytes MarshalMessage writes, what
 * UnmarshalMessage accepts and how it re-encodes it, the text and size helpers for Content, cost
 * from Pricing and Usage, the wording of the provider error types, and the registry that maps a
 * kind name to a factory. Content has three forms across these tests: plain text, a generic JSON
 * value held as Raw, and absent. The registry is process-wide state, so each test that uses it
 * calls ResetRegistryForTest first and again at its end.
 */
#include <gtest/gtest.h>

#include "provider/message.h"
#include "provider/provider.h"

namespace tarnwick::provider {
namespace {

// Builds a message from a role and any Content form; a default-built Content is the absent form.
Message msg(std::string role, Content c) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(c);
  return m;
}

TEST(MessageJsonTest, ExactBytes) {
  Message toolCall;
  toolCall.Role = "assistant";
  toolCall.ToolCalls = {{"call_1", "read_file", ""}};
  Message toolResult = msg("tool", "ok");
  toolResult.ToolCallID = "call_1";
  toolResult.Name = "read_file";
  Message reasoning = msg("assistant", "done");
  reasoning.ReasoningContent = "think";
  reasoning.ReasoningSignature = "sig";
  Message parts = msg("user", std::vector<ContentPart>{
                                  {"text", "look <here>", std::nullopt},
                                  {"image_url", "", ImageURL{"data:image/png;base64,AA==", ""}},
                                  {"image_url", "", ImageURL{"https://x/y.png", "high"}}});
  struct Case {
    const char* name;
    Message m;
    std::string want;
  } cases[] = {
      {"absent content omitted", msg("assistant", Content()), R"({"role":"assistant"})"},
      {"empty text kept", msg("user", ""), R"({"role":"user","content":""})"},
      {"html-safe text", msg("user", "a&b <b>"), R"({"role":"user","content":"a\u0026b \u003cb\u003e"})"},
      {"control and separators", msg("user", "l1\nl2\t\x01\u2028"),
       R"({"role":"user","content":"l1\nl2\t\u0001\u2028"})"},
      {"tool call with empty arguments", toolCall,
       R"({"role":"assistant","tool_calls":[{"id":"call_1","name":"read_file","arguments":""}]})"},
      {"tool result", toolResult,
       R"({"role":"tool","content":"ok","tool_call_id":"call_1","name":"read_file"})"},
      {"reasoning fields in order", reasoning,
       R"({"role":"assistant","content":"done","reasoning_content":"think","reasoning_signature":"sig"})"},
      {"parts", parts,
       R"({"role":"user","content":[{"type":"text","text":"look \u003chere\u003e"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}},{"type":"image_url","image_url":{"url":"https://x/y.png","detail":"high"}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalMessage(c.m), c.want) << c.name;
}

// The lone byte 0xff is not valid UTF-8, so it is written as U+FFFD and the bytes on either side
// are kept.
TEST(MessageJsonTest, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(MarshalMessage(msg("user", std::string("a\xff") + "b")),
            R"({"role":"user","content":"a\ufffdb"})");
}

// An array content decodes to the generic Raw form rather than typed parts, so re-encoding sorts
// object keys: the first part comes back with "text" ahead of "type".
TEST(MessageJsonTest, RoundTripKeepsTextAndArrayForms) {
  std::string line =
      R"({"role":"user","content":[{"type":"text","text":"hi"},{"image_url":{"url":"u"},"type":"image_url"}]})";
  auto m = UnmarshalMessage(line);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_NE(m->Content.Raw(), nullptr);
  // A generic array re-encodes with keys in order, the way it is sent on.
  EXPECT_EQ(MarshalMessage(*m),
            R"({"role":"user","content":[{"text":"hi","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}]})");
  // An empty string decodes as text, not as absent, and is written back unchanged.
  auto text = UnmarshalMessage(R"({"role":"tool","content":"","tool_call_id":"c","name":"n"})");
  ASSERT_TRUE(text);
  ASSERT_NE(text->Content.Text(), nullptr);
  EXPECT_EQ(*text->Content.Text(), "");
  EXPECT_EQ(MarshalMessage(*text), R"({"role":"tool","content":"","tool_call_id":"c","name":"n"})");
  // A JSON null content decodes as absent, while the tool calls beside it are still read.
  auto absent = UnmarshalMessage(R"({"role":"assistant","content":null,"tool_calls":[{"id":"a","name":"b","arguments":"{}"}]})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->Content.Absent());
  EXPECT_EQ(absent->ToolCalls.size(), 1u);
}

// Each input fails: a number as role, a top-level array, an object where tool_calls needs an
// array, an unclosed object, and empty input.
TEST(MessageJsonTest, StrictDecodingRejectsWrongTypes) {
  for (const char* bad : {R"({"role":1})", R"([1])", R"({"role":"user","tool_calls":{}})",
                          R"({"role":"user","content":"x")", ""}) {
    EXPECT_FALSE(UnmarshalMessage(bad)) << bad;
  }
}

// ContentString joins only the text parts; ContentLen counts bytes: the texts "a" and "b" give 2,
// and the image part adds the 8 bytes of its URL.
TEST(ContentTest, StringAndLen) {
  Content parts(std::vector<ContentPart>{{"text", "a", std::nullopt},
                                         {"image_url", "", ImageURL{"data:xyz", ""}},
                                         {"text", "b", std::nullopt}});
  EXPECT_EQ(ContentString(parts), "ab");
  EXPECT_EQ(ContentLen(parts), 2 + 8);
  EXPECT_EQ(ContentString(Content()), "");
  EXPECT_EQ(ContentLen(Content()), 0);
  // é takes two bytes in UTF-8, so five characters measure 6.
  EXPECT_EQ(ContentLen(Content("héllo")), 6);
}

TEST(ContentTest, ReloadedPartsRenderLikeParts) {
  // A multimodal message read back from a log renders as its texts, never as raw JSON.
  auto m = UnmarshalMessage(
      R"({"role":"user","content":[{"type":"text","text":"see "},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}},{"type":"text","text":"this"}]})");
  ASSERT_TRUE(m);
  ASSERT_NE(m->Content.Raw(), nullptr);
  EXPECT_EQ(ContentString(m->Content), "see this");
  // The texts "see " and "this" give 8, and the 26-byte URL of the image part is added, matching
  // how typed parts are measured.
  EXPECT_EQ(ContentLen(m->Content), 8 + 26);
  // Other generic values render as their JSON text.
  auto other = UnmarshalMessage(R"({"role":"user","content":{"b":1,"a":[2]}})");
  ASSERT_TRUE(other);
  // The object comes back with sorted keys, and its 15 bytes of JSON text are what ContentLen
  // counts.
  EXPECT_EQ(ContentString(other->Content), R"({"a":[2],"b":1})");
  EXPECT_EQ(ContentLen(other->Content), 15);
  // One element that is not a part is enough for the whole array to render as JSON text instead of
  // its texts.
  auto mixed = UnmarshalMessage(R"({"role":"user","content":[{"type":"text","text":"x"},3]})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(ContentString(mixed->Content), R"([{"text":"x","type":"text"},3])");
}

// Prices apply per million tokens: an Output price of 2 and 1,000,000 completion tokens cost 2.0.
// With no currency set, and for a null Pricing, the symbol is ¥.
TEST(PricingTest, SymbolAndCost) {
  Pricing p;
  EXPECT_EQ(p.Symbol(), "¥");
  EXPECT_EQ(PricingSymbol(nullptr), "¥");
  p.Currency = "$";
  EXPECT_EQ(p.Symbol(), "$");
  p.Output = 2;
  Usage u;
  u.CompletionTokens = 1'000'000;
  EXPECT_DOUBLE_EQ(p.Cost(u), 2.0);
  // Input is charged on cache misses only; prompt tokens themselves are not used.
  p.Input = 1;
  p.CacheHit = 0.1;
  u = Usage{};
  u.PromptTokens = 5'000'000;
  u.CacheMissTokens = 500'000;
  u.CacheHitTokens = 1'000'000;
  // 500,000 misses at 1 give 0.5 and 1,000,000 hits at 0.1 give 0.1; the 5,000,000 prompt tokens
  // add nothing, and after the Usage reset no completion tokens are left to charge.
  EXPECT_DOUBLE_EQ(p.Cost(u), 0.5 + 0.1);
}

// An empty body drops the trailing ": body" part; AuthError escapes quotes in the provider name
// and falls back to "the API key" when no variable name is given.
TEST(ErrorTypesTest, Messages) {
  EXPECT_EQ(APIError("zelk", 404, "not found").message(), "zelk: status 404: not found");
  EXPECT_EQ(APIError("zelk", 500, "").message(), "zelk: status 500");
  EXPECT_EQ(AuthError("my \"p\"", "KORVATH_API_KEY", 401).message(),
            "authentication failed for provider \"my \\\"p\\\"\" (HTTP 401): KORVATH_API_KEY is "
            "invalid or expired — update it (in .env or your environment) and retry, or run "
            "`tarnwick setup`");
  EXPECT_EQ(AuthError("p", "", 403).message(),
            "authentication failed for provider \"p\" (HTTP 403): the API key is invalid or "
            "expired — update it (in .env or your environment) and retry, or run `tarnwick "
            "setup`");
  EXPECT_EQ(StreamInterruptedError(base::Error()).message(), "stream interrupted");
  base::Error cause = base::NewError("connection reset by peer", base::ErrorKind::kConnReset);
  // IsStreamInterrupted finds the type through the Wrap, base::Is still reaches the cause inside
  // it, and the bare cause is not counted as interrupted.
  base::Error wrapped = base::Wrap("openai", base::MakeError<StreamInterruptedError>(cause));
  EXPECT_TRUE(IsStreamInterrupted(wrapped));
  EXPECT_TRUE(base::Is(wrapped, cause));
  EXPECT_FALSE(IsStreamInterrupted(cause));
}

// Only Name is checked; Stream just returns a channel built with 0.
class FakeProvider : public Provider {
 public:
  std::string Name() const override { return "fake"; }
  std::expected<base::Channel<Chunk>, base::Error> Stream(const base::Context&,
                                                          const Request&) override {
    return base::Channel<Chunk>(0);
  }
};

// Kinds is sorted, whatever the order of registration; lookup is case-sensitive, so "OpenAI" is
// unknown. A factory's own error is passed through as it is, and a null provider becomes an error
// of its own.
TEST(KindRegistryTest, NewLooksUpExactKinds) {
  ResetRegistryForTest();
  Register("openai", [](const Config& c) -> std::expected<std::shared_ptr<Provider>, base::Error> {
    if (c.APIKey.empty()) return base::Fail(base::NewError("openai: key required"));
    return std::make_shared<FakeProvider>();
  });
  Register("anthropic", [](const Config&) -> std::expected<std::shared_ptr<Provider>, base::Error> {
    return std::shared_ptr<Provider>();
  });
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"anthropic", "openai"}));
  auto unknown = New("OpenAI", Config{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "provider: unknown kind \"OpenAI\" (registered: [anthropic openai])");
  auto failing = New("openai", Config{});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "openai: key required");
  auto nil = New("anthropic", Config{});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "provider: factory \"anthropic\" returned nil provider");
  Config ok;
  ok.APIKey = "k";
  ok.Extra["effort"] = std::string("high");
  // ExtraAs returns a null pointer when the stored value has another type, so a wrong type reads
  // as missing.
  ok.Extra["thinking"] = 3;  // wrong type: ignored by readers
  EXPECT_EQ(*ok.ExtraAs<std::string>("effort"), "high");
  EXPECT_EQ(ok.ExtraAs<std::string>("thinking"), nullptr);
  auto p = New("openai", ok);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "fake");
  ResetRegistryForTest();
}

// A second Register of the same kind ends the process with this message; the null factories are
// never called, so they suffice.
TEST(KindRegistryDeathTest, DuplicateKindStops) {
  EXPECT_DEATH(
      {
        ResetRegistryForTest();
        Register("openai", nullptr);
        Register("openai", nullptr);
      },
      "provider: duplicate kind openai");
}

}  // namespace
}  // namespace tarnwick::provider
