// The request half of the anthropic client: construction, transcript translation, cache
// markers, thinking settings, endpoint and headers, all checked on exact bytes.
#include "provider/anthropic/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "provider/provider.h"
#include "provider/retry.h"
#include "provider/sanitize.h"

namespace tarnwick::provider::anthropic::testing {
namespace {

using testsupport::ScriptedServer;
using testsupport::SseResponse;

// Builds a bare message from a role and content, and the helpers below add tool-call IDs or calls
// on top of it. Content is given either as a plain string or as a vector of parts.
Message msg(std::string role, Content content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A "tool" message whose ID ties it to the assistant tool call with the same ID. In the expected
// bodies each one becomes a tool_result block inside a user message, never a message of its own.
Message toolResult(std::string id, std::string output) {
  Message m = msg("tool", std::move(output));
  m.ToolCallID = std::move(id);
  return m;
}

// With the default empty text, only the tool_use blocks show up for this turn in the expected
// bodies.
Message assistantCalls(std::vector<ToolCall> calls, std::string text = "") {
  Message m = msg("assistant", std::move(text));
  m.ToolCalls = std::move(calls);
  return m;
}

// The image part never reaches any expected body. A message that holds only an image is dropped,
// and imageParts("see") sends just its text.
std::vector<ContentPart> imageParts(std::string text) {
  std::vector<ContentPart> parts;
  if (!text.empty()) parts.push_back(ContentPart{.Type = "text", .Text = std::move(text)});
  parts.push_back(
      ContentPart{.Type = "image_url", .ImageURL = ImageURL{.URL = "data:image/png;base64,AAAA"}});
  return parts;
}

// A transcript with every kind of message the program keeps, and the exact body the
// service must receive for it.
Request representativeRequest() {
  Request req;
  req.Temperature = 0.7;  // never sent
  auto& m = req.Messages;
  // Both system messages go into the top-level "system" array in transcript order. The cache
  // marker lands on the last one, even though it sits in the middle of the transcript.
  m.push_back(msg("system", "You are terse."));
  m.push_back(msg("user", "List <files> & fix"));
  // Signed reasoning is sent back as a thinking block placed before the text and tool_use blocks.
  // The argument text {"path": "."} is re-emitted compacted as {"path":"."}.
  Message signedTurn = assistantCalls({{"t1", "ls", R"({"path": "."})"}}, "Looking.");
  signedTurn.ReasoningContent = "think A";
  signedTurn.ReasoningSignature = "sigA";
  m.push_back(signedTurn);
  // This result, and the user text after the second system note, merge into one user message,
  // because the system note moves to the "system" array.
  m.push_back(toolResult("t1", "a.txt\nb.txt"));
  m.push_back(msg("system", "Second system note"));
  m.push_back(msg("user", "and then?"));
  // Reasoning with no signature is left out, so only "Reading." is sent for this turn.
  Message unsignedTurn = msg("assistant", "Reading.");
  unsignedTurn.ReasoningContent = "unsigned thought";
  m.push_back(unsignedTurn);
  // Empty arguments become "input":{}. This turn directly follows the previous assistant message,
  // so its tool_use joins that message's content.
  m.push_back(assistantCalls({{"t2", "read", ""}}));
  // An empty tool output is sent as the text "(no output)" in the expected body.
  m.push_back(toolResult("t2", ""));
  // This message holds only an image, so it contributes nothing to the body.
  m.push_back(msg("user", imageParts("")));
  // This holds the last text of the transcript, so it carries the second cache marker.
  m.push_back(msg("user", imageParts("see")));
  // The schema string becomes input_schema, compacted. No tool gets a marker here because system
  // text exists.
  req.Tools.push_back(
      {"ls", "List files", R"({"type": "object", "properties": {"path": {"type": "string"}}})"});
  // An empty description is omitted. An empty schema is sent as {"type":"object","properties":{}}.
  req.Tools.push_back({"read", "", ""});
  return req;
}

// max_tokens is 32768 because the request leaves MaxTokens at zero. The "thinking" and
// "output_config" fields come from the config's Extra values in the test below. The body ends with
// a newline after the JSON.
constexpr const char* kRepresentativeBody =
    R"({"model":"claude-test","max_tokens":32768,)"
    R"("system":[{"type":"text","text":"You are terse."},)"
    R"({"type":"text","text":"Second system note","cache_control":{"type":"ephemeral"}}],)"
    R"("messages":[)"
    R"({"role":"user","content":[{"type":"text","text":"List \u003cfiles\u003e \u0026 fix"}]},)"
    R"({"role":"assistant","content":[{"type":"thinking","thinking":"think A","signature":"sigA"},)"
    R"({"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"ls","input":{"path":"."}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt\nb.txt"},)"
    R"({"type":"text","text":"and then?"}]},)"
    R"({"role":"assistant","content":[{"type":"text","text":"Reading."},)"
    R"({"type":"tool_use","id":"t2","name":"read","input":{}}]},)"
    R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"(no output)"},)j"
    R"({"type":"text","text":"see","cache_control":{"type":"ephemeral"}}]}],)"
    R"("tools":[{"name":"ls","description":"List files",)"
    R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},)"
    R"({"name":"read","input_schema":{"type":"object","properties":{}}}],)"
    R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},)"
    R"("stream":true})"
    "\n";

TEST(AnthropicRequest, RepresentativeTranscriptReachesTheServiceByteForByte) {
  ScriptedServer server;
  server.Enqueue(SseResponse({messageStop()}));
  // The configured "/v1/" suffix is stripped and "/v1/messages" appended, so the target is
  // "/v1/messages", not "/v1/v1/messages".
  Config cfg = localConfig(server.BaseURL() + "/v1/");
  cfg.Extra["thinking"] = std::string("adaptive");
  cfg.Extra["effort"] = std::string("high");
  cfg.Extra["reasoning_protocol"] = std::string("zelk");  // not this client's setting
  auto p = mustNew(cfg);
  ASSERT_TRUE(p);

  auto ch = p->Stream(base::Context(), representativeRequest());
  ASSERT_TRUE(ch) << ch.error().message();
  // The only event scripted is message_stop, and it yields nothing but "done".
  EXPECT_EQ(collect(*ch).rendered, std::vector<std::string>{"done"});

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].body, kRepresentativeBody);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-test");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  // The key travels only in x-api-key. No Authorization header is set.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
}

// The fixed frame of a body around the middle part that a case varies.
std::string body(std::string_view middle, int64_t maxTokens = 32768) {
  // Braces are doubled for fmt. The middle must end with a comma because "stream" follows it
  // directly. For example, body(R"("messages":null,)") gives
  // {"model":"m","max_tokens":32768,"messages":null,"stream":true} plus a newline.
  return fmt::format(R"({{"model":"m","max_tokens":{},{}"stream":true}})", maxTokens, middle) +
         "\n";
}

// The cache marker, spliced into expected JSON wherever the encoder must place it.
constexpr const char* kMarker = R"("cache_control":{"type":"ephemeral"})";

struct TranslationCase {
  const char* name;
  RequestSettings settings;
  Request req;
  std::string want;
};

std::vector<TranslationCase> translationCases() {
  std::vector<TranslationCase> cases;
  // Forces the model to "m" so every case fits body()'s frame. A maxTokens of 0 is replaced by
  // 32768, as the MaxTokens test shows.
  auto add = [&](const char* name, RequestSettings s, std::vector<Message> msgs, std::string want,
                 std::vector<ToolSchema> tools = {}, int64_t maxTokens = 0) {
    Request r;
    r.Messages = std::move(msgs);
    r.Tools = std::move(tools);
    r.MaxTokens = maxTokens;
    s.model = "m";
    cases.push_back({name, std::move(s), std::move(r), std::move(want)});
  };
  // The same signed turn is shared by two cases, so only the thinking setting decides whether the
  // reasoning is echoed.
  std::vector<Message> signedReasoning = {msg("user", "q"), [] {
                                            Message m = msg("assistant", "a");
                                            m.ReasoningContent = "r";
                                            m.ReasoningSignature = "s";
                                            return m;
                                          }()};
  // Expected messages with no thinking block, with the marker on the assistant's last text.
  std::string hiddenThinking =
      fmt::format(R"("messages":[{{"role":"user","content":[{{"type":"text","text":"q"}}]}},)"
                  R"({{"role":"assistant","content":[{{"type":"text","text":"a",{}}}]}}],)",
                  kMarker);
  // Expected messages with the signed reasoning echoed as a thinking block ahead of the text.
  std::string echoedThinking = fmt::format(
      R"("messages":[{{"role":"user","content":[{{"type":"text","text":"q"}}]}},)"
      R"({{"role":"assistant","content":[{{"type":"thinking","thinking":"r","signature":"s"}},)"
      R"({{"type":"text","text":"a",{}}}]}}],)",
      kMarker);
  // A single user question carrying the marker, since it is the last text block.
  std::string userQ = fmt::format(
      R"("messages":[{{"role":"user","content":[{{"type":"text","text":"q",{}}}]}}],)", kMarker);

  // Both results and the user text share one user message. The call with empty arguments still
  // sends "input":{}.
  add("tool results and a user text share one user message", {},
      {assistantCalls({{"a", "x", ""}, {"b", "y", "{}"}}), toolResult("a", "1"),
       toolResult("b", "2"), msg("user", "z")},
      fmt::format(
          R"("messages":[{{"role":"assistant","content":[{{"type":"tool_use","id":"a","name":"x","input":{{}}}},)"
          R"({{"type":"tool_use","id":"b","name":"y","input":{{}}}}]}},)"
          R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"a","content":"1"}},)"
          R"({{"type":"tool_result","tool_use_id":"b","content":"2"}},{{"type":"text","text":"z",{}}}]}}],)",
          kMarker));
  // A tool call with no result gets a user message holding kNoResultPlaceholder. Its cut-off
  // argument text {"p": "v is sent as {"p":"v"}.
  add("interrupted tool call gets the placeholder result", {},
      {assistantCalls({{"a", "x", R"({"p": "v)"}})},
      fmt::format(
          R"("messages":[{{"role":"assistant","content":[{{"type":"tool_use","id":"a","name":"x","input":{{"p":"v"}}}}]}},)"
          R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"a","content":"{}",{}}}]}}],)",
          kNoResultPlaceholder, kMarker));
  // "enabled" is enough to echo signed reasoning. Yet no "thinking" field appears in the body:
  // only "adaptive" produces one.
  add("signed reasoning goes back with any thinking setting", {.thinking = "enabled"},
      signedReasoning, echoedThinking);
  add("reasoning stays home without a thinking setting", {}, signedReasoning, hiddenThinking);
  // Adaptive thinking adds the thinking field, but reasoning without a signature is still
  // withheld.
  add("unsigned reasoning stays home", {.thinking = "adaptive"},
      {msg("user", "q"),
       [] {
         Message m = msg("assistant", "a");
         m.ReasoningContent = "r";
         return m;
       }()},
      hiddenThinking + R"("thinking":{"type":"adaptive","display":"summarized"},)");
  // Effort is sent in output_config only together with adaptive thinking.
  add("adaptive thinking with effort", {.thinking = "adaptive", .effort = "max"},
      {msg("user", "q")},
      userQ +
          R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"max"},)");
  // "Adaptive" with a capital letter is not recognised, so neither thinking nor effort is sent.
  add("adaptive is matched exactly", {.thinking = "Adaptive", .effort = "high"}, {msg("user", "q")},
      userQ);
  // With "enabled", effort is dropped as well.
  add("effort alone is not sent", {.thinking = "enabled", .effort = "high"}, {msg("user", "q")},
      userQ);
  // Empty texts, the unknown "developer" role and an image-only message all vanish. The messages
  // field is then null rather than an empty array.
  add("empty and unknown messages are dropped, leaving null", {},
      {msg("user", ""), msg("assistant", ""), msg("system", ""), msg("developer", "x"),
       msg("user", imageParts(""))},
      R"("messages":null,)");
  // The schema " { "type" : "object" } " is compacted, and an explicit "{}" stays {} rather than
  // taking the default object schema.
  add("without system text the last tool carries the marker", {}, {msg("user", "q")},
      userQ +
          fmt::format(
              R"("tools":[{{"name":"a","input_schema":{{}}}},{{"name":"b","description":"B","input_schema":{{"type":"object"}},{}}}],)",
              kMarker),
      {{"a", "", "{}"}, {"b", "B", R"({ "type" : "object" })"}});
  // Only one marker covers the system and tools pair. It goes on the system text, and the tools go
  // unmarked.
  add("system text and tools: the marker goes on the system text only", {},
      {msg("system", "S"), msg("user", "q")},
      fmt::format(R"("system":[{{"type":"text","text":"S",{}}}],)", kMarker) + userQ +
          R"("tools":[{"name":"a","input_schema":{}}],)",
      {{"a", "", "{}"}});
  // The arguments lose their whitespace. <, > and & are escaped, and so is the line separator
  // U+2028.
  add("raw arguments are compacted with HTML-safe escapes", {},
      {assistantCalls({{"a", "x", "{ \"html\": \"<b>&</b>\",\n \"sep\": \"\xE2\x80\xA8\" }"}}),
       toolResult("a", "ok")},
      fmt::format(
          R"("messages":[{{"role":"assistant","content":[{{"type":"tool_use","id":"a","name":"x",)"
          R"("input":{{"html":"\u003cb\u003e\u0026\u003c/b\u003e","sep":"\u2028"}}}}]}},)"
          R"({{"role":"user","content":[{{"type":"tool_result","tool_use_id":"a","content":"ok",{}}}]}}],)",
          kMarker));
  // The two assistant texts become two blocks in one assistant message.
  add("consecutive assistant messages merge", {},
      {msg("user", "q"), msg("assistant", "one"), msg("assistant", "two")},
      fmt::format(
          R"("messages":[{{"role":"user","content":[{{"type":"text","text":"q"}}]}},)"
          R"({{"role":"assistant","content":[{{"type":"text","text":"one"}},{{"type":"text","text":"two",{}}}]}}],)",
          kMarker));
  return cases;
}

TEST(AnthropicRequest, TranscriptTranslation) {
  for (const TranslationCase& c : translationCases()) {
    SCOPED_TRACE(c.name);
    // The encoder is called directly, with no server involved. SCOPED_TRACE names the case that
    // fails.
    auto got = encodeMessagesRequest(c.settings, c.req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, body(c.want));
  }
}

TEST(AnthropicRequest, MaxTokensDefaultsOnlyWhenNotPositive) {
  // Zero and negative values both fall back to 32768, while a positive value is sent as given.
  for (auto [given, sent] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 32768}, {-5, 32768}, {100, 100}}) {
    Request r;
    r.MaxTokens = given;
    auto got = encodeMessagesRequest({.model = "m"}, r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, body(R"("messages":null,)", sent)) << given;
  }
}

TEST(AnthropicRequest, InvalidSchemaFailsBeforeAnythingIsSent) {
  ScriptedServer server;
  auto p = mustNew(localConfig(server.BaseURL()));
  ASSERT_TRUE(p);
  Request req = hello();
  // The schema is cut-off JSON, so encoding fails.
  req.Tools.push_back({"broken", "", R"({"type": )"});
  auto ch = p->Stream(base::Context(), req);
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().message().starts_with(
      "anthropic: marshal request: tool \"broken\" input_schema: invalid JSON"))
      << ch.error().message();
  // The error surfaces from Stream itself, and the server never saw a request.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(AnthropicRequest, BaseURLNormalisation) {
  struct Case {
    const char* configured;
    const char* want;
  } cases[] = {
      {"https://gw.example/v1/", "https://gw.example"},
      {"https://gw.example/api//", "https://gw.example/api"},
      {"https://gw.example/v1/v1", "https://gw.example/v1"},
      {"/v1", "https://fallback.example"},
      {"", "https://fallback.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeBaseURL(c.configured, "https://fallback.example"), c.want) << c.configured;
  }
}

TEST(AnthropicRequest, EmptyBaseURLUsesTheDefaultService) {
  ScriptedServer server;
  server.Enqueue(SseResponse({messageStop()}));
  // The default base URL is normalised too: "/default/" becomes "/default", and "/v1/messages" is
  // then appended.
  auto p = mustNew(localConfig(""), Options{.defaultBaseURL = server.BaseURL() + "/default/"});
  ASSERT_TRUE(p);
  auto ch = p->Stream(base::Context(), hello());
  ASSERT_TRUE(ch) << ch.error().message();
  collect(*ch);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/default/v1/messages");
  EXPECT_EQ(Options{}.defaultBaseURL, "https://api.anthropic.com");
}

TEST(AnthropicRequest, ExtraValuesOfAnotherTypeAreIgnored) {
  ScriptedServer server;
  server.Enqueue(SseResponse({messageStop()}));
  Config cfg = localConfig(server.BaseURL());
  // An integer where a string is expected is ignored. Without "adaptive", the string effort is not
  // sent either.
  cfg.Extra["thinking"] = 1;
  cfg.Extra["effort"] = std::string("high");
  cfg.Extra["api_key_env"] = true;
  auto p = mustNew(cfg);
  ASSERT_TRUE(p);
  auto ch = p->Stream(base::Context(), hello());
  ASSERT_TRUE(ch) << ch.error().message();
  collect(*ch);
  ASSERT_EQ(server.Requests().size(), 1u);
  // The single user text "hi" carries the marker because there is no system text and no tool.
  EXPECT_EQ(server.Requests()[0].body,
            R"({"model":"claude-test","max_tokens":32768,"messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}],"stream":true})"
            "\n");
}

TEST(AnthropicRequest, ConstructionFailures) {
  Config noModel = localConfig("http://127.0.0.1:1", "work");
  noModel.Model.clear();
  auto p = New(noModel);
  ASSERT_FALSE(p);
  // The error names the provider from the config's name.
  EXPECT_EQ(p.error().message(), "anthropic: model is required for provider \"work\"");

  Config badProxy = localConfig("http://127.0.0.1:1");
  // Custom proxy mode with no server fails at construction, under the "anthropic: network:"
  // prefix.
  badProxy.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "custom"};
  p = New(badProxy);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "anthropic: network: network proxy server is required when proxy_mode = custom");
}

TEST(AnthropicRequest, RefusedKeyIsAnAuthErrorNamingTheKeyVariable) {
  ScriptedServer server;
  // A 401 makes Stream itself fail, before any channel exists.
  server.Enqueue({.status = 401, .body = {{R"({"type":"error"})"}}});
  auto p = mustNew(localConfig(server.BaseURL(), "claude"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "claude");
  auto ch = p->Stream(base::Context(), hello());
  ASSERT_FALSE(ch);
  const auto* auth = base::As<AuthError>(ch.error());
  ASSERT_NE(auth, nullptr) << ch.error().message();
  EXPECT_EQ(auth->Provider, "claude");
  // The error names the environment variable that holds the key, along with the provider name and
  // the status.
  EXPECT_EQ(auth->KeyEnv, "ANTHROPIC_API_KEY");
  EXPECT_EQ(auth->Status, 401);
}

TEST(AnthropicRequest, RegisteredKindBuildsTheClient) {
  // The registry is reset before and after, so Kinds() sees only this registration and later tests
  // start empty.
  ResetRegistryForTest();
  Register();
  EXPECT_EQ(Kinds(), std::vector<std::string>{"anthropic"});
  auto p = provider::New("anthropic", localConfig("http://127.0.0.1:1"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Name(), "anthropic");
  ResetRegistryForTest();
}

}  // namespace
}  // namespace tarnwick::provider::anthropic::testing
