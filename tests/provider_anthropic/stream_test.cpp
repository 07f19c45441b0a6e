// The stream half of the anthropic client against the scripted server: chunks, usage, tool
// calls, stop reasons, errors, cut-off bodies, the idle watchdog and cancellation.
#include "provider/anthropic/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "fixture.h"
#include "provider/provider.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider::anthropic::testing {
namespace {

using testsupport::ScriptedPiece;
using testsupport::ScriptedResponse;
using testsupport::ScriptedServer;
using testsupport::SseResponse;
using End = ScriptedResponse::End;

class AnthropicStream : public ::testing::Test {
 protected:
  // kBound limits how long the wait for reader threads may take.
  void TearDown() override {
    // Every stream's reader thread is gone once the test is over.
    EXPECT_TRUE(WaitForNoStreamReaders(kBound));
  }

  // Enqueues one SSE response with the chosen ending, then streams hello() through a client named
  // name_. It returns an empty Collected if construction or Stream fails.
  Collected run(std::vector<ScriptedPiece> pieces, End end = End::kClean, Options opts = {}) {
    ScriptedResponse r = SseResponse(std::move(pieces));
    r.end = end;
    server_.Enqueue(std::move(r));
    auto p = mustNew(localConfig(server_.BaseURL(), name_), opts);
    if (!p) return {};
    auto ch = p->Stream(base::Context(), hello());
    if (!ch) {
      ADD_FAILURE() << ch.error().message();
      return {};
    }
    return collect(*ch);
  }

  ScriptedServer server_;
  std::string name_;
};

TEST_F(AnthropicStream, TextThenUsageThenDone) {
  // The three messageStart counts add up to prompt=115. The third (100) is reported as cache hits
  // and the other two (10+5) as misses. Completion 20 comes from message_delta, for total=135, and
  // end_turn maps to stop.
  Collected got =
      run({messageStart(10, 5, 100), blockStart(0, "text"), textDelta(0, "Hel"), textDelta(0, "lo"),
           blockStop(0), messageDelta("end_turn", 20), messageStop()});
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.rendered,
            (std::vector<std::string>{
                "text:Hel", "text:lo",
                "usage:prompt=115 completion=20 total=135 hit=100 miss=15 reasoning=0 finish=stop",
                "done"}));
}

TEST_F(AnthropicStream, ToolCallAssembledFromFragmentsBetweenItsNeighbours) {
  // A start chunk is sent when the tool block opens. The argument fragments, the empty one
  // included, are joined and sent as one call when the block stops. A tool block with no deltas
  // completes with empty arguments.
  Collected got = run({
      messageStart(3, 0, 0),
      blockStart(0, "text"),
      textDelta(0, "Let me look."),
      blockStop(0),
      toolStart(1, "toolu_1", "read"),
      delta(1, "input_json_delta", R"("partial_json":"")"),
      delta(1, "input_json_delta", R"("partial_json":"{\"pa")"),
      delta(1, "input_json_delta", R"("partial_json":"th\": \"a.txt\"}")"),
      blockStop(1),
      toolStart(2, "toolu_2", "ls"),
      blockStop(2),
      blockStart(3, "text"),
      textDelta(3, "Done."),
      blockStop(3),
      messageDelta("tool_use", 7),
      messageStop(),
  });
  EXPECT_EQ(got.rendered,
            (std::vector<std::string>{
                "text:Let me look.", "start:toolu_1/read", R"(call:toolu_1/read/{"path": "a.txt"})",
                "start:toolu_2/ls", "call:toolu_2/ls/", "text:Done.",
                "usage:prompt=3 completion=7 total=10 hit=0 miss=3 reasoning=0 finish=tool_calls",
                "done"}));
}

TEST_F(AnthropicStream, ThinkingFragmentsThenTheirSignature) {
  // The empty thinking delta produces no chunk. The signature arrives as a separate reasoning
  // chunk with empty text, which chunks[2] checks. Without message_start, prompt is 0.
  Collected got = run({
      blockStart(0, "thinking"),
      delta(0, "thinking_delta", R"("thinking":"Let me")"),
      delta(0, "thinking_delta", R"("thinking":"")"),
      delta(0, "thinking_delta", R"("thinking":" think")"),
      delta(0, "signature_delta", R"("signature":"EqQBCgIYAh")"),
      blockStop(0),
      messageDelta("end_turn", 1),
      messageStop(),
  });
  EXPECT_EQ(
      got.rendered,
      (std::vector<std::string>{
          "reasoning:Let me", "reasoning: think", "signature:EqQBCgIYAh",
          "usage:prompt=0 completion=1 total=1 hit=0 miss=0 reasoning=0 finish=stop", "done"}));
  ASSERT_EQ(got.chunks.size(), 5u);
  EXPECT_EQ(got.chunks[2].Type, ChunkType::kReasoning);
  EXPECT_EQ(got.chunks[2].Text, "");
}

TEST_F(AnthropicStream, NoUsageMeansNoUsageChunk) {
  // A message_delta without a usage object yields no usage chunk, even though it has a stop
  // reason.
  Collected got =
      run({blockStart(0, "text"), textDelta(0, "x"), blockStop(0),
           ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
           messageStop()});
  EXPECT_EQ(got.rendered, (std::vector<std::string>{"text:x", "done"}));
}

TEST_F(AnthropicStream, EveryStopReasonIsReportedAsAFinishReason) {
  struct Case {
    const char* stop;
    const char* finish;
  } cases[] = {{"end_turn", "stop"},
               {"tool_use", "tool_calls"},
               {"max_tokens", "length"},
               {"stop_sequence", "stop"},
               {"refusal", "refusal"},
               {"pause_turn", "pause_turn"},
               {"", ""}};
  // "refusal" and "pause_turn" pass through unchanged, and an empty stop reason maps to an empty
  // finish.
  for (const Case& c : cases) EXPECT_EQ(mapStopReason(c.stop), c.finish) << c.stop;

  // With messageStart(1,0,0) and 9 completion tokens, the total is 10 and max_tokens maps to
  // length.
  Collected got = run({messageStart(1, 0, 0), messageDelta("max_tokens", 9), messageStop()});
  EXPECT_EQ(
      got.rendered,
      (std::vector<std::string>{
          "usage:prompt=1 completion=9 total=10 hit=0 miss=1 reasoning=0 finish=length", "done"}));
}

TEST_F(AnthropicStream, ErrorEventEndsTheStream) {
  name_ = "claude";
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "error:claude: Overloaded"},
      {R"({"type":"error","error":{"type":"api_error"}})", "error:claude: stream error"},
      {R"({"type":"error"})", "error:claude: stream error"},
  };
  // The error event ends the stream, so "never read" is never delivered. The message falls back to
  // "stream error" when the error has none. The prefix is the provider name, and the error is not
  // flagged as an interruption.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Collected got = run({blockStart(0, "text"), textDelta(0, "partial"), ev("error", c.json),
                         textDelta(0, "never read"), messageStop()});
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.rendered, (std::vector<std::string>{"text:partial", c.want}));
    EXPECT_FALSE(IsStreamInterrupted(got.chunks.back().Err));
  }
}

// A body that ends without the service's end markers was cut short: reported as such, as
// an interruption once part of the answer is out, so the turn loop can ask to continue.
TEST_F(AnthropicStream, BodyEndingBeforeTheAnswerCompletedIsNotASuccess) {
  const std::string kCut = "error:anthropic: stream ended before completion: unexpected EOF";
  struct Case {
    const char* name;
    std::vector<ScriptedPiece> pieces;
    std::vector<std::string> want;
    bool interrupted;
  } cases[] = {
      {"cut in the middle of a text block",
       {messageStart(5, 0, 0), blockStart(0, "text"), textDelta(0, "Hal")},
       {"text:Hal", kCut},
       true},
      {"cut while a tool call streams",
       {messageStart(5, 0, 0), toolStart(0, "toolu_9", "write"),
        delta(0, "input_json_delta", R"("partial_json":"{\"path\":")")},
       {"start:toolu_9/write", kCut},
       true},
      {"cut before anything was delivered", {messageStart(5, 0, 0), ping()}, {kCut}, false},
      {"empty body", {}, {kCut}, false},
      {"tool block never closed despite the end markers",
       {toolStart(0, "toolu_9", "write"), messageDelta("tool_use", 2), messageStop()},
       {"start:toolu_9/write", kCut},
       true},
  };
  // The cases are not const because their pieces are moved into run().
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got = run(std::move(c.pieces));
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.rendered, c.want);
    ASSERT_FALSE(got.chunks.empty());
    const base::Error& err = got.chunks.back().Err;
    EXPECT_EQ(IsStreamInterrupted(err), c.interrupted);
    // Whether or not the cut counts as an interruption, the error wraps unexpected EOF.
    EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF()));
  }
}

// Either a message_delta with a stop reason or a message_stop alone is enough to end with "done".
TEST_F(AnthropicStream, EitherEndMarkerCompletesTheAnswer) {
  Collected stopReasonOnly =
      run({blockStart(0, "text"), textDelta(0, "a"), blockStop(0), messageDelta("end_turn", 1)});
  EXPECT_EQ(stopReasonOnly.rendered.back(), "done");
  Collected messageStopOnly =
      run({blockStart(0, "text"), textDelta(0, "a"), blockStop(0), messageStop()});
  EXPECT_EQ(messageStopOnly.rendered, (std::vector<std::string>{"text:a", "done"}));
}

TEST_F(AnthropicStream, BrokenConnectionIsAReadError) {
  Collected got = run({blockStart(0, "text"), textDelta(0, "Hal")}, End::kReset);
  ASSERT_EQ(got.rendered.size(), 2u);
  EXPECT_EQ(got.rendered[0], "text:Hal");
  // Only the prefix is checked, because the rest of the message comes from the transport.
  EXPECT_TRUE(got.rendered[1].starts_with("error:anthropic: read stream: ")) << got.rendered[1];
}

TEST_F(AnthropicStream, UndecodablePayloadEndsTheStream) {
  const std::string deep(10'000, '[');  // inside the event object: one level too deep
  struct Case {
    std::string payload;
    std::string wantPrefix;
  } cases[] = {
      {"data: {not json\n\n", "error:anthropic: decode stream: invalid JSON"},
      {"data: {\"type\":\"ping\",\"x\":" + deep + std::string(deep.size(), ']') + "}\n\n",
       "error:anthropic: decode stream: invalid JSON: invalid character '[' exceeded max depth"},
      {R"(data: {"type":"content_block_delta","index":"0"})"
       "\n\n",
       R"(error:anthropic: decode stream: json: cannot unmarshal string into field "index" of type int)"},
      {R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})"
       "\n\n",
       R"(error:anthropic: decode stream: json: cannot unmarshal number into field "text" of type string)"},
      {"data: [1]\n\n",
       "error:anthropic: decode stream: json: cannot unmarshal array into a stream event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 60));
    // The raw payload goes out as one piece between a good text delta and message_stop. The stream
    // must end right after "text:a".
    Collected got = run({textDelta(0, "a"), {c.payload}, messageStop()});
    ASSERT_EQ(got.rendered.size(), 2u);
    EXPECT_EQ(got.rendered[0], "text:a");
    EXPECT_TRUE(got.rendered[1].starts_with(c.wantPrefix)) << got.rendered[1];
  }
}

TEST_F(AnthropicStream, NonDataLinesAndEmptyPayloadsAreSkipped) {
  // Comments, event lines, empty or whitespace-only data and "data: null" are all skipped. CRLF
  // endings, a missing space after "data:" and leading spaces are still read. Null fields are
  // tolerated, and unknown event or delta types are ignored.
  Collected got = run({
      {": comment\nevent: content_block_delta\n\ndata:\ndata:   \r\n"},
      {"data:"
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tight"}})"
       "\r\n"},
      {"   data: "
       R"({"type":"content_block_delta","index":0,"delta":null,"message":null,"usage":null})"
       "  \n"},
      {"data: null\n"},
      ev("unknown_event", R"({"type":"unknown_event","index":4})"),
      ev("content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})"),
      messageStop(),
  });
  EXPECT_EQ(got.rendered, (std::vector<std::string>{"text:tight", "done"}));
}

TEST_F(AnthropicStream, SilentStreamEndsWithTheStalledText) {
  // The server hangs after "Hal", so the 1s idle timeout fires.
  Collected got =
      run({blockStart(0, "text"), textDelta(0, "Hal")}, End::kHang, Options{.idleTimeout = 1s});
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.rendered,
            (std::vector<std::string>{
                "text:Hal",
                "error:anthropic: stream stalled — no data for 1s, connection likely dropped"}));
  // The stalled connection must be closed, not left open.
  EXPECT_TRUE(server_.WaitForOpenConnections(0, kBound));
}

TEST_F(AnthropicStream, PingsKeepTheWatchdogQuiet) {
  // Four pings 600 ms apart span more than the 1.5 s limit; none of the gaps does, with
  // room to spare for a loaded machine.
  std::vector<ScriptedPiece> pieces = {blockStart(0, "text"), textDelta(0, "a")};
  for (int i = 0; i < 4; ++i) pieces.push_back(ping(600ms));
  pieces.push_back(blockStop(0));
  pieces.push_back(messageStop());
  // The limit is 1.5s while each gap is only 600ms, so the pings alone keep the stream alive to
  // the end.
  Collected got = run(std::move(pieces), End::kClean, Options{.idleTimeout = 1500ms});
  EXPECT_EQ(got.rendered, (std::vector<std::string>{"text:a", "done"}));
}

TEST_F(AnthropicStream, CancellingEndsTheStreamPromptly) {
  ScriptedResponse r = SseResponse({blockStart(0, "text"), textDelta(0, "a"), textDelta(0, "b")});
  r.end = End::kHang;
  server_.Enqueue(std::move(r));
  auto p = mustNew(localConfig(server_.BaseURL()));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto ch = p->Stream(ctx, hello());
  ASSERT_TRUE(ch) << ch.error().message();

  // Take one chunk, leave the reader waiting to hand over the next, then cancel.
  auto first = ch->Recv(ctx);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(render(**first), "text:a");
  // Waiting here ensures the connection is open before cancelling, so the check at the end proves
  // cancellation closes it.
  ASSERT_TRUE(server_.WaitForOpenConnections(1, kBound));
  cancel();

  // Receives are bounded by kBound. A failed Recv means the channel stayed open.
  auto [bound, stop] = base::WithTimeout(base::Context(), kBound);
  for (;;) {
    auto got = ch->Recv(bound);
    ASSERT_TRUE(got) << "the channel was not closed";
    if (!*got) break;
    // Whatever is still handed over is the chunk already waiting or the cancellation.
    EXPECT_TRUE(render(**got) == "text:b" || (**got).Type == ChunkType::kError) << render(**got);
  }
  stop();
  EXPECT_TRUE(WaitForNoStreamReaders(kBound));
  EXPECT_TRUE(server_.WaitForOpenConnections(0, kBound));
}

TEST_F(AnthropicStream, ConsumerThatStopsReadingReleasesTheReader) {
  ScriptedResponse r = SseResponse({textDelta(0, "a"), textDelta(0, "b"), messageStop()});
  server_.Enqueue(std::move(r));
  auto p = mustNew(localConfig(server_.BaseURL()));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto ch = p->Stream(ctx, hello());
  ASSERT_TRUE(ch) << ch.error().message();
  // Cancelling without any Recv must still let the reader exit and the channel close.
  cancel();  // the consumer walks away without taking anything
  EXPECT_TRUE(WaitForNoStreamReaders(kBound));
  EXPECT_TRUE(ch->Closed());
}

}  // namespace
}  // namespace tarnwick::provider::anthropic::testing
