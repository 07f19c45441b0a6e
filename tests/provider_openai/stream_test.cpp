// Whole streams against a local server speaking the chat-completions wire format: the
// request on the wire, the chunk sequence, re-sends, interruptions, stalls, cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "chunks.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "provider/retry.h"
#include "provider/stream_reader.h"
#include "support/scripted_server.h"

namespace tarnwick::provider::openai {
namespace {

using namespace std::chrono_literals;
using testing::Describe;
using testing::Drain;
using ::testing::HasSubstr;
using testsupport::ScriptedPiece;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using testsupport::SseData;
using testsupport::SseResponse;
using Strings = std::vector<std::string>;
using End = ScriptedResponse::End;

// Upper bound on how long a test waits for stream readers to finish and for a drain after
// cancellation, so a stuck reader fails the test instead of hanging it.
constexpr auto kBound = 30s;

// An event whose first choice carries the given delta (JSON object text).
std::string delta(std::string_view d, std::string_view finish = "") {
  // The delta text is pasted in raw, so callers must pass valid JSON; for example, delta("{}",
  // "stop") yields an event whose data is {"choices":[{"delta":{},"finish_reason":"stop"}]}.
  std::string choice = "{\"delta\":" + std::string(d);
  if (!finish.empty()) choice += ",\"finish_reason\":\"" + std::string(finish) + "\"";
  return SseData("{\"choices\":[" + choice + "}]}");
}

// The text lands inside a JSON string without escaping, so any backslash sequences in it are read
// as JSON escapes; content(R"(ink>\n\nAnswer)") sends two real newlines.
std::string content(std::string_view text) {
  return delta("{\"content\":\"" + std::string(text) + "\"}");
}

// Each event becomes one scripted piece of the body, and end chooses how the body finishes (clean
// close, hang or reset); an empty event list gives a response that carries no data at all.
ScriptedResponse sse(std::vector<std::string> events, End end = End::kClean) {
  std::vector<ScriptedPiece> pieces;
  for (auto& e : events) pieces.push_back({std::move(e)});
  ScriptedResponse r = SseResponse(std::move(pieces));
  r.end = end;
  return r;
}

bool waitForNoReaders() { return WaitForNoStreamReaders(kBound); }

class OpenAIStreamTest : public ::testing::Test {
 protected:
  // Runs after every test, so any test that leaves a reader thread behind fails here, even if its
  // own checks passed.
  void TearDown() override {
    EXPECT_TRUE(waitForNoReaders()) << "a stream reader was left running";
  }

  // Defaults are filled only when unset, but the API key is always overwritten. The doubled slash
  // after /v1 is deliberate: RequestOnTheWire expects the target /v1/chat/completions, so the
  // client must collapse trailing slashes. On a construction failure the expectation records it
  // and a null pointer is returned.
  std::shared_ptr<Provider> client(Config cfg = {}, Options opts = {}) {
    if (cfg.BaseURL.empty()) cfg.BaseURL = server_.BaseURL() + "/v1//";
    if (cfg.Model.empty()) cfg.Model = "gpt-test";
    if (cfg.Name.empty()) cfg.Name = "svc";
    cfg.APIKey = "sk-test";
    auto p = NewWithOptions(cfg, opts);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }

  Request hello() {
    Request req;
    req.Messages = {Message{.Role = "user", .Content = "hi"}};
    return req;
  }

  // A Stream failure comes back as a single "stream failed:" entry, so callers can compare whole
  // transcripts either way.
  Strings run(const std::shared_ptr<Provider>& p, const base::Context& ctx = {}) {
    auto ch = p->Stream(ctx, hello());
    if (!ch) return {"stream failed:" + ch.error().message()};
    return Describe(Drain(*ch));
  }

  ScriptedServer server_;
};

TEST_F(OpenAIStreamTest, RequestOnTheWire) {
  server_.Enqueue(sse({"data: [DONE]\n\n"}));
  auto p = client(
      Config{.Extra = {{"effort", std::string(" MAX ")}, {"api_key_env", std::string("SVC_KEY")}}});
  Request req;
  req.Messages = {
      Message{.Role = "system", .Content = "Be brief."},
      Message{.Role = "user", .Content = "Show <b>bold</b> & more"},
      Message{.Role = "assistant",
              .Content = "",
              .ReasoningContent = "need the file",
              .ToolCalls = {{"call_1", "read_file", R"({"path":"a.txt"})"}}},
      Message{.Role = "tool", .Content = "hello", .ToolCallID = "call_1", .Name = "read_file"},
  };
  req.Tools = {{"read_file", "Reads a file.",
                R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
  req.Temperature = 0.2;
  auto ch = p->Stream({}, req);
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_EQ(Describe(Drain(*ch)), Strings{"done"});

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"gpt-test","messages":[)"
      R"({"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"Show \u003cb\u003ebold\u003c/b\u003e \u0026 more"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
      R"("function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)"
      R"({"role":"tool","content":"hello","tool_call_id":"call_1","name":"read_file"}],)"
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.2,"reasoning_effort":"high"})"
      "\n");
}

TEST_F(OpenAIStreamTest, GatewayHostIsASetting) {
  VendorHosts saved = CurrentVendorHosts();
  // Pointing the gateway host at the local server makes it the zelk gateway. The saved hosts are
  // restored right after the client is built, and the request still carries "thinking", so the
  // choice is fixed at construction.
  SetVendorHosts(VendorHosts{.zelkHost = "127.0.0.1"});
  server_.Enqueue(sse({"data: [DONE]\n\n"}));
  auto p = client(Config{.Model = "Qwen/Qwen3.5-27B "});
  SetVendorHosts(saved);
  ASSERT_EQ(run(p), Strings{"done"});
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The trailing space in the model name reaches the wire unchanged.
  EXPECT_THAT(reqs[0].body, HasSubstr(R"({"model":"Qwen/Qwen3.5-27B ","messages")"));
  EXPECT_TRUE(reqs[0].body.ends_with(R"("reasoning_effort":"high","thinking":{"type":"enabled"}})"
                                     "\n"));
}

TEST_F(OpenAIStreamTest, EmptyKeyStillSendsBearer) {
  server_.Enqueue(sse({"data: [DONE]\n\n"}));
  // Built directly, without the fixture's key. A base URL with no path posts to /chat/completions,
  // and the header still reads "Bearer" with only whitespace after it.
  auto p = NewWithOptions(Config{.BaseURL = server_.BaseURL(), .Model = "m"}, {});
  ASSERT_TRUE(p);
  auto ch = (*p)->Stream({}, hello());
  ASSERT_TRUE(ch);
  Drain(*ch);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(base::TrimSpace(server_.Requests()[0].Header("Authorization")), "Bearer");
  EXPECT_EQ(server_.Requests()[0].target, "/chat/completions");
}

// The think tags arrive split across three deltas, yet their inside becomes reasoning, and the
// blank lines after the closing tag are dropped before "Answer". Tool call index 1 starts first.
// Index 0 never gets an id, so its start shows an empty id and it completes as call_0. Completions
// come out in index order, after usage. Miss is prompt minus cached: 100 − 40 = 60. fin takes the
// finish reason from the earlier chunk.
TEST_F(OpenAIStreamTest, ChunkSequenceOfAWholeAnswer) {
  server_.Enqueue(sse({
      delta(R"({"reasoning":"r0","content":"<thi"})"),
      content("nk>plan"),
      content("</th"),
      content(R"(ink>\n\nAnswer)"),
      delta(
          R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"grep","arguments":"{\"pat"}}]})"),
      delta(R"({"tool_calls":[{"index":0,"function":{"name":"read","arguments":"{\"path\":"}}]})"),
      delta(
          R"({"tool_calls":[{"index":1,"function":{"arguments":"tern\":\"x\"}"}},{"index":0,"function":{"arguments":"\"a\"}"}}]})"),
      delta("{}", "tool_calls"),
      SseData(
          R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,)"
          R"("prompt_tokens_details":{"cached_tokens":40},"completion_tokens_details":{"reasoning_tokens":5}}})"),
      "data: [DONE]\n\n",
  }));
  EXPECT_EQ(run(client()), (Strings{
                               "reasoning:r0",
                               "reasoning:plan",
                               "text:Answer",
                               "start:call_b/grep",
                               "start:/read",
                               "usage:100/20/120 hit=40 miss=60 r=5 fin=tool_calls",
                               R"(complete:call_0/read/{"path":"a"})",
                               R"(complete:call_b/grep/{"pattern":"x"})",
                               "done",
                           }));
}

// The body's terminator follows the end marker; reading it keeps the connection, so the
// next request needs no new handshake. A body left open after the marker still ends the
// answer at once, and its connection is dropped.
TEST_F(OpenAIStreamTest, AFinishedStreamLeavesItsConnectionForTheNextRequest) {
  auto p = client();
  server_.Enqueue(sse({content("one"), "data: [DONE]\n\n"}));
  server_.Enqueue(sse({content("two"), "data: [DONE]\n\n"}));
  EXPECT_EQ(run(p), (Strings{"text:one", "done"}));
  EXPECT_EQ(run(p), (Strings{"text:two", "done"}));
  EXPECT_EQ(server_.TotalConnections(), 1u);

  // kHang keeps the body open after [DONE]. The answer must still end at the marker, and the
  // connection is dropped, so the fourth request opens the second connection.
  server_.Enqueue(sse({content("open"), "data: [DONE]\n\n"}, End::kHang));
  server_.Enqueue(sse({content("three"), "data: [DONE]\n\n"}));
  EXPECT_EQ(run(p), (Strings{"text:open", "done"}));
  EXPECT_EQ(run(p), (Strings{"text:three", "done"}));
  EXPECT_EQ(server_.TotalConnections(), 2u);
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(OpenAIStreamTest, EmptyResponsesAreSentAgainThreeTimes) {
  // Five empty responses are queued, but only four requests are expected: the first send plus
  // three re-sends. One response stays pending, which shows sending stops there.
  for (int i = 0; i < 5; ++i) server_.Enqueue(sse({}));
  EXPECT_EQ(run(client()), Strings{"error:svc: stream ended before completion: unexpected EOF"});
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs)
    EXPECT_EQ(r.body, reqs[0].body) << "every re-send carries the same body";
  EXPECT_EQ(server_.Pending(), 1u);
}

TEST_F(OpenAIStreamTest, ReSendThatSucceeds) {
  // A body holding only an SSE comment counts as empty, so it is re-sent.
  server_.Enqueue(sse({": ping\n\n"}));
  server_.Enqueue(sse({content("Hi"), "data: [DONE]\n\n"}));
  std::vector<RetryInfo> notices;
  auto ctx = WithRetryNotify({}, [&](const RetryInfo& info) { notices.push_back(info); });
  EXPECT_EQ(run(client(), ctx), (Strings{"text:Hi", "done"}));
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_TRUE(notices.empty())
      << "a re-send whose request is accepted at once gives no retry notice";
}

TEST_F(OpenAIStreamTest, ReSendGoesThroughTheRetryingSender) {
  server_.Enqueue(sse({}));
  server_.Enqueue(ScriptedResponse{.status = 503, .body = {{"busy"}}});
  server_.Enqueue(sse({content("Hi"), "data: [DONE]\n\n"}));
  std::vector<RetryInfo> notices;  // written on the reader thread, read after the drain
  auto ctx = WithRetryNotify({}, [&](const RetryInfo& info) { notices.push_back(info); });
  // The sleeper returns at once so the retry after the 503 costs no real waiting. One notice
  // (attempt 1 of 10) comes from the retrying sender, not from the empty-body re-send.
  ctx = WithRetrySleeper(
      ctx, [](const base::Context&, std::chrono::milliseconds) -> base::Status { return {}; });
  EXPECT_EQ(run(client(), ctx), (Strings{"text:Hi", "done"}));
  EXPECT_EQ(server_.Requests().size(), 3u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Attempt, 1);
  EXPECT_EQ(notices[0].Max, 10);
  EXPECT_EQ(notices[0].Err.message(), "svc: status 503: busy");
}

TEST_F(OpenAIStreamTest, ReSendRefused) {
  server_.Enqueue(sse({}));
  server_.Enqueue(ScriptedResponse{.status = 401, .body = {{"bad key"}}});
  // The 401 arrives on the re-send, not the first request. It must still surface as an AuthError
  // chunk naming the configured key variable.
  auto p = client(Config{.Extra = {{"api_key_env", std::string("SVC_KEY")}}});
  auto ch = p->Stream({}, hello());
  ASSERT_TRUE(ch);
  auto chunks = Drain(*ch);
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].Type, ChunkType::kError);
  const auto* auth = base::As<AuthError>(chunks[0].Err);
  ASSERT_NE(auth, nullptr) << chunks[0].Err.message();
  EXPECT_EQ(auth->KeyEnv, "SVC_KEY");
}

TEST_F(OpenAIStreamTest, BreakAfterTextIsAnInterruption) {
  struct Case {
    End end;
    const char* message;  // exact when set
  } cases[] = {
      {End::kClean, "svc: stream ended before completion: unexpected EOF"},
      {End::kReset, nullptr},
  };
  for (const Case& c : cases) {
    server_.Enqueue(sse({content("Hel")}, c.end));
    auto ch = client()->Stream({}, hello());
    ASSERT_TRUE(ch);
    auto chunks = Drain(*ch);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Describe(chunks[0]), "text:Hel");
    ASSERT_EQ(chunks[1].Type, ChunkType::kError);
    EXPECT_TRUE(IsStreamInterrupted(chunks[1].Err)) << chunks[1].Err.message();
    EXPECT_TRUE(IsConnReset(chunks[1].Err));
    if (c.message) {
      EXPECT_EQ(chunks[1].Err.message(), c.message);
    }
  }
  // Two requests for two cases, so neither was re-sent.
  EXPECT_EQ(server_.Requests().size(), 2u) << "nothing is sent again once text was delivered";
}

TEST_F(OpenAIStreamTest, ErrorsThatEndTheStreamWithoutReSending) {
  struct Case {
    std::vector<std::string> events;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{SseData(R"({"error":{"message":"upstream overloaded"}})")},
       "error:svc: upstream overloaded"},
      {{"data:\n\n"}, "error:svc: decode stream: unexpected end of JSON input"},
      {{"data: " + std::string((1 << 20) + 10, 'x') + "\n\n"},
       "error:svc: read stream: http: response line too long (more than 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    size_t before = server_.Requests().size();
    server_.Enqueue(sse(c.events));
    EXPECT_EQ(run(client()), Strings{c.want});
    EXPECT_EQ(server_.Requests().size(), before + 1);
  }
}

TEST_F(OpenAIStreamTest, LongLineWithinTheLimit) {
  // One million characters plus the event wrapper stay under the 1048576-byte line limit, so the
  // line is delivered whole.
  std::string big(1'000'000, 'y');
  server_.Enqueue(sse({content(big), "data: [DONE]\n\n"}));
  EXPECT_EQ(run(client()), (Strings{"text:" + big, "done"}));
}

TEST_F(OpenAIStreamTest, StalledStreamEndsAfterTheIdleLimit) {
  server_.Enqueue(sse({content("Hel")}, End::kHang));
  // The second response hangs before sending anything. It must give the stall error rather than be
  // treated as an empty body and re-sent, so exactly two requests are made.
  server_.Enqueue(sse({}, End::kHang));
  auto p = client({}, Options{.idleTimeout = 1s});
  const char* stalled = "error:svc: stream stalled — no data for 1s, connection likely dropped";
  EXPECT_EQ(run(p), (Strings{"text:Hel", stalled}));
  EXPECT_EQ(run(p), Strings{stalled})
      << "a stall is not a dropped connection, even before any text";
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(OpenAIStreamTest, StatusErrorsComeFromStream) {
  // An HTTP error status fails Stream itself, before any channel exists. The body is trimmed into
  // the message, and the error has type APIError.
  server_.Enqueue(ScriptedResponse{.status = 400, .body = {{"  bad request \n"}}});
  auto ch = client()->Stream({}, hello());
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().message(), "svc: status 400: bad request");
  EXPECT_NE(base::As<APIError>(ch.error()), nullptr);
}

TEST_F(OpenAIStreamTest, InvalidToolSchemaFailsBeforeSending) {
  Request req = hello();
  // The schema is checked while marshalling, so the request never reaches the server.
  req.Tools = {{"t", "d", "{not json"}};
  auto ch = client()->Stream({}, req);
  ASSERT_FALSE(ch);
  EXPECT_THAT(
      ch.error().message(),
      HasSubstr(
          "svc: marshal request: json: error calling MarshalJSON for type json.RawMessage: "));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(OpenAIStreamTest, CancelWhileTheServerIsSilent) {
  server_.Enqueue(sse({content("Hel")}, End::kHang));
  auto [ctx, cancel] = base::WithCancel({});
  auto ch = client()->Stream(ctx, hello());
  ASSERT_TRUE(ch);
  // A fresh context is used for Recv so that only the stream's own context is cancelled.
  auto first = ch->Recv(base::Context{});
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(Describe(**first), "text:Hel");
  cancel();
  // Whatever is left (at most an error chunk), the channel closes and the reader ends.
  auto rest = Drain(*ch, kBound);
  EXPECT_LE(rest.size(), 1u);
  for (const Chunk& c : rest) EXPECT_EQ(c.Type, ChunkType::kError) << Describe(c);
  EXPECT_TRUE(waitForNoReaders());
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(OpenAIStreamTest, CancelWhileTheConsumerIsAway) {
  std::vector<std::string> events;
  // Fifty chunks are more than the reader can hand over while the consumer is away, so after the
  // first Recv the reader is blocked sending.
  for (int i = 0; i < 50; ++i) events.push_back(content("w"));
  events.push_back("data: [DONE]\n\n");
  server_.Enqueue(sse(events));
  auto [ctx, cancel] = base::WithCancel({});
  auto ch = client()->Stream(ctx, hello());
  ASSERT_TRUE(ch);
  auto first = ch->Recv(base::Context{});
  ASSERT_TRUE(first && *first);
  cancel();  // the reader is blocked handing over the next chunk; it must give up
  EXPECT_TRUE(waitForNoReaders());
  // The reader must both exit and close the channel, though nothing drained it.
  EXPECT_TRUE(ch->Closed());
}

TEST_F(OpenAIStreamTest, ConcurrentStreamsOnOneClient) {
  // The route answers every request with the same body. It has no [DONE], only finish_reason stop,
  // which must still end each stream with "done".
  server_.Route("POST", "/v1/chat/completions", [](const testsupport::RecordedRequest&) {
    return sse({content("a"), content("b"), delta("{}", "stop")});
  });
  auto p = client();
  std::vector<std::thread> threads;
  std::vector<Strings> got(4);
  // Four threads share one provider; each writes only its own slot in got, and the results are
  // read after join.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = run(p); });
  for (auto& t : threads) t.join();
  for (const Strings& g : got) EXPECT_EQ(g, (Strings{"text:a", "text:b", "done"}));
}

}  // namespace
}  // namespace tarnwick::provider::openai
