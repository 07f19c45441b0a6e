// The protocol records: exact bytes written, readers' edge cases, env shapes, prompts.
#include "acp/protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tarnwick::acp {
namespace {

// The two calls differ only in the version. With an empty version, "version" is dropped from
// agentInfo while "name" stays. The capability blocks are byte-for-byte the same in both, so the
// expected strings also fix the member order.
TEST(ProtocolTest, InitializeResultIsExact) {
  EXPECT_EQ(Encode(NewInitializeResult("tarnwick", "v0.1.1")),
            R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,)"
            R"("sessionCapabilities":{"list":{},"resume":{},"close":{},"delete":{}},)"
            R"("promptCapabilities":{"image":false,"audio":false,"embeddedContext":true},)"
            R"("mcpCapabilities":{"http":false,"sse":false}},)"
            R"("agentInfo":{"name":"tarnwick","version":"v0.1.1"},"authMethods":[]})");
  EXPECT_EQ(Encode(NewInitializeResult("x", "")),
            R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,)"
            R"("sessionCapabilities":{"list":{},"resume":{},"close":{},"delete":{}},)"
            R"("promptCapabilities":{"image":false,"audio":false,"embeddedContext":true},)"
            R"("mcpCapabilities":{"http":false,"sse":false}},)"
            R"("agentInfo":{"name":"x"},"authMethods":[]})");
}

// Each case compares whole encoded strings, so both the order of members and which empty members
// are left out are checked exactly.
TEST(ProtocolTest, RecordsAreWrittenInOrderWithEmptyOptionalsLeftOut) {
  ContentBlock resource;
  resource.type = "resource";
  // The middle value is empty, and the expected resource holds only "uri" and "text", so an empty
  // string there is left out.
  resource.resource = ResourceContents{"file:///a", "", "body"};
  // The input text has a space after the colon, yet the expected rawInput is the compact object
  // {"command":"ls"}. So the arguments are written as JSON, not as a quoted string.
  ToolCall call{"c1", "bash", "execute", "pending", R"({"command": "ls"})"};
  ToolCallUpdate update{"c1", "completed", {ToolContent{TextBlock("a<b")}}};
  // The trailing map is written under "_meta" as a JSON object, with its number kept as a number.
  SessionInfo live{"s1", "/w", "Fix it", "2026-01-02T03:04:05.5Z", {{"messageCount", 3}}};
  // The last PermissionToolCall value is empty, and the expected toolCall has only toolCallId,
  // title, kind and status, so it is left out.
  PermissionRequestParams perm{
      "s1",
      PermissionToolCall{"gate-7", "bash ls", "execute", "pending", ""},
      {PermissionOption{"allow_once", "Allow", PermissionOptionKind::kAllowOnce},
       PermissionOption{"allow_persistent", "Always allow Bash(ls:*) (save to config)",
                        PermissionOptionKind::kAllowAlways},
       PermissionOption{"reject_once", "Reject", PermissionOptionKind::kRejectOnce}}};
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Not every empty value is dropped. A text block keeps "text":"", SessionInfo{"s2",""} keeps
  // "cwd":"", and an empty listing keeps "sessions":[]. An empty transcript path and an empty
  // second SessionListResult value vanish instead.
  const Case cases[] = {
      {"text block", Encode(TextBlock("hi")), R"({"type":"text","text":"hi"})"},
      {"empty text block keeps its text", Encode(TextBlock("")), R"({"type":"text","text":""})"},
      {"resource block", Encode(resource),
       R"({"type":"resource","resource":{"uri":"file:///a","text":"body"}})"},
      {"message chunk",
       Encode(SessionUpdateParams{"s1", MessageChunk{"agent_message_chunk", TextBlock("hi")}}),
       R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})"},
      {"tool call", Encode(SessionUpdateParams{"s1", call}),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","kind":"execute","status":"pending","rawInput":{"command":"ls"}}})"},
      {"bare tool call", Encode(SessionUpdateParams{"s1", ToolCall{"c2"}}),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c2"}})"},
      {"tool call update", Encode(SessionUpdateParams{"s1", update}),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"a\u003cb"}}]}})"},
      {"bare tool call update", Encode(SessionUpdateParams{"s1", ToolCallUpdate{"c3"}}),
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c3"}})"},
      {"new session", Encode(SessionNewResult{"abc"}), R"({"sessionId":"abc"})"},
      {"prompt ended", Encode(SessionPromptResult{StopReason::kEndTurn, ""}),
       R"({"stopReason":"end_turn"})"},
      {"prompt cancelled with log",
       Encode(SessionPromptResult{StopReason::kCancelled, "/s/a.jsonl"}),
       R"({"stopReason":"cancelled","transcriptPath":"/s/a.jsonl"})"},
      {"empty listing", Encode(SessionListResult{}), R"({"sessions":[]})"},
      {"listing", Encode(SessionListResult{{live, SessionInfo{"s2", ""}}, ""}),
       R"({"sessions":[{"sessionId":"s1","cwd":"/w","title":"Fix it","updatedAt":"2026-01-02T03:04:05.5Z","_meta":{"messageCount":3}},{"sessionId":"s2","cwd":""}]})"},
      {"permission request", Encode(perm),
       R"j({"sessionId":"s1","toolCall":{"toolCallId":"gate-7","title":"bash ls","kind":"execute","status":"pending"},"options":[{"optionId":"allow_once","name":"Allow","kind":"allow_once"},{"optionId":"allow_persistent","name":"Always allow Bash(ls:*) (save to config)","kind":"allow_always"},{"optionId":"reject_once","name":"Reject","kind":"reject_once"}]})j"},
      {"empty result", EncodeEmpty(), "{}"},
  };
  // The case name is streamed with each mismatch, so a failure points at its row.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Only the five reasons listed here are checked, and none of them may encode as "error".
TEST(ProtocolTest, StopReasonsAndOptionKindsStayWithinTheProtocolsSet) {
  for (StopReason r : {StopReason::kEndTurn, StopReason::kMaxTokens, StopReason::kMaxTurnRequests,
                       StopReason::kRefusal, StopReason::kCancelled}) {
    EXPECT_NE(StopReasonText(r), "error");
  }
  EXPECT_EQ(StopReasonText(StopReason::kMaxTurnRequests), "max_turn_requests");
  EXPECT_EQ(PermissionOptionKindText(PermissionOptionKind::kRejectAlways), "reject_always");
}

// MCPEnv is an optional map. An array of {name,value} objects and a plain object both decode to
// the same map, and values keep their spaces. A repeated name keeps the later value, so A becomes
// "2". Member names match regardless of case, and extra members are ignored. A blank or missing
// name is rejected with its index. Non-string values and other shapes get one fixed message.
TEST(ProtocolTest, MCPEnvReadsEitherShape) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* json;
    MCPEnv want;
    const char* err;
  };
  const Case cases[] = {
      {R"([{"name":"A","value":"1"},{"name":"B","value":" 2 "}])", Map{{"A", "1"}, {"B", " 2 "}},
       ""},
      {R"({"A":"1","B":" 2 "})", Map{{"A", "1"}, {"B", " 2 "}}, ""},
      {R"([{"name":"A","value":"1"},{"name":"A","value":"2"}])", Map{{"A", "2"}}, ""},
      {R"([{"NAME":"A","Value":"1","extra":5}])", Map{{"A", "1"}}, ""},
      {"[]", Map{}, ""},
      {"{}", Map{}, ""},
      {"null", std::nullopt, ""},
      {R"([{"name":"A","value":"1"},{"name":" ","value":"2"}])", std::nullopt,
       "env[1].name is required"},
      {R"([{"value":"1"}])", std::nullopt, "env[0].name is required"},
      {"[null]", std::nullopt, "env[0].name is required"},
      {"5", std::nullopt, "env must be an array of {name,value} objects"},
      {R"("A=1")", std::nullopt, "env must be an array of {name,value} objects"},
      {R"([{"name":"A","value":1}])", std::nullopt, "env must be an array of {name,value} objects"},
      {R"({"A":1})", std::nullopt, "env must be an array of {name,value} objects"},
      {R"(["A=1"])", std::nullopt, "env must be an array of {name,value} objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Every case must parse as JSON, so any failure below comes from the env reader and not from
    // the parser.
    auto v = base::ParseJson(c.json);
    ASSERT_TRUE(v.has_value());
    auto env = DecodeMCPEnv(&*v);
    // An empty expected error means the case must decode.
    if (*c.err) {
      ASSERT_FALSE(env.has_value());
      EXPECT_EQ(env.error().message(), c.err);
    } else {
      ASSERT_TRUE(env.has_value()) << env.error().message();
      EXPECT_EQ(*env, c.want);
    }
  }
  // A null pointer means the member is absent. Like JSON null, it succeeds and yields an empty
  // optional, not an error.
  auto absent = DecodeMCPEnv(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(ProtocolTest, SessionParamsCarryServersAndEnvFailuresOut) {
  // The unknown top-level member is ignored. The second server has neither type nor env and still
  // decodes.
  auto p = DecodeSessionNewParams(
      R"({"cwd":"/w","mcpServers":[{"name":"fx","type":"stdio","command":"/bin/fx","args":["serve"],)"
      R"("env":[{"name":"K","value":"V"}]},{"name":"two","command":"c"}],"unknown":[1]})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->cwd, "/w");
  ASSERT_EQ(p->mcpServers.size(), 2u);
  EXPECT_EQ(p->mcpServers[0].name, "fx");
  EXPECT_EQ(p->mcpServers[0].args, std::vector<std::string>{"serve"});
  EXPECT_EQ(p->mcpServers[0].env, (MCPEnv{{{"K", "V"}}}));
  // A server given no env keeps nullopt rather than an empty map, so "not given" stays distinct
  // from "given empty".
  EXPECT_FALSE(p->mcpServers[1].env.has_value());

  // A bad env deep inside one server fails the whole load request. Its message comes through
  // unchanged, with no server index added.
  auto bad = DecodeSessionLoadParams(
      R"({"sessionId":"s","mcpServers":[{"name":"x","command":"c","env":[{"name":""}]}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "env[0].name is required");
}

TEST(ProtocolTest, ParamsReadersRefuseWhatDoesNotDecode) {
  struct Case {
    const char* raw;
    bool ok;
  };
  // Empty or whitespace-only input fails, while "null" and "{}" succeed. An array, a number
  // sessionId and broken JSON all fail. A key in capitals still matches.
  const Case cases[] = {
      {"", false},      {"  ", false},
      {"null", true},   {"{}", true},
      {"[]", false},    {R"({"sessionId":5})", false},
      {"{oops", false}, {R"({"SESSIONID":"x"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto id = DecodeSessionIDParams(c.raw);
    EXPECT_EQ(id.has_value(), c.ok);
    if (!id) {
      // Every refusal carries a message, so callers can always report why.
      EXPECT_FALSE(id.error().message().empty());
    }
  }
  // Empty input gets the JSON library's end-of-input message, not a message of the reader's own.
  EXPECT_EQ(DecodeSessionIDParams("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeSessionIDParams(R"({"SESSIONID":"x"})")->sessionId, "x");
  // mcpServers must be an array; an object makes the whole request fail.
  EXPECT_FALSE(DecodeSessionNewParams(R"({"mcpServers":{}})").has_value());
  // A single block whose type is not a string rejects the whole prompt.
  EXPECT_FALSE(DecodeSessionPromptParams(R"({"sessionId":"s","prompt":[{"type":1}]})").has_value());
  auto list = DecodeSessionListParams(R"({"cwd":"/a","cursor":"c"})");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->cwd, "/a");
  EXPECT_EQ(list->cursor, "c");
}

// The outcome is a nested object. "{}" decodes to empty strings, while a bare string outcome or a
// top-level array fails.
TEST(ProtocolTest, PermissionResultReading) {
  struct Case {
    const char* raw;
    const char* outcome;
    const char* option;
    bool ok;
  };
  const Case cases[] = {
      {R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})", "selected", "allow_once",
       true},
      {R"({"outcome":{"outcome":"cancelled"}})", "cancelled", "", true},
      {"{}", "", "", true},
      {R"({"outcome":"selected"})", "", "", false},
      {"[1]", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = DecodePermissionRequestResult(c.raw);
    ASSERT_EQ(r.has_value(), c.ok);
    // Refused inputs have no fields to check.
    if (!r) continue;
    EXPECT_EQ(r->outcome.outcome, c.outcome);
    EXPECT_EQ(r->outcome.optionId, c.option);
  }
}

TEST(ProtocolTest, FlattenPromptKeepsTextsAndResourceTexts) {
  // If decoding fails, the test is marked failed and an empty prompt is flattened, so the loop
  // still checks the remaining cases.
  auto prompt = [](const char* raw) {
    auto p = DecodeSessionPromptParams(raw);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return FlattenPrompt(p ? p->prompt : std::vector<ContentBlock>{});
  };
  struct Case {
    const char* raw;
    const char* want;
  };
  // Texts and resource texts are joined by a blank line. Images, resources without text, resource
  // links and whitespace-only texts add nothing. "  a " and "b\n" give "a \n\nb": the space inside
  // is kept and only the outer ends are trimmed.
  const Case cases[] = {
      {R"({"prompt":[{"type":"text","text":"look"},{"type":"image","data":"AAA=","mimeType":"image/png"},)"
       R"({"type":"resource","resource":{"uri":"file:///a","text":"body"}}]})",
       "look\n\nbody"},
      {R"({"prompt":[{"type":"image","data":"AAA="}]})", ""},
      {R"({"prompt":[{"type":"text","text":" \n\n "}]})", ""},
      {R"({"prompt":[{"type":"text","text":""},{"type":"text","text":"  a "},{"type":"text","text":"b\n"}]})",
       "a \n\nb"},
      {R"({"prompt":[{"type":"resource","resource":{"uri":"file:///a"}},{"type":"resource_link","text":"x"}]})",
       ""},
      {R"({"prompt":[]})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prompt(c.raw), c.want) << c.raw;
  }
}

}  // namespace
}  // namespace tarnwick::acp
