// A messages stream from a hostile server on loopback: an endless but well-formed answer
// stops at the answer budget, for text, thinking and tool input alike.
#include <gtest/gtest.h>

#include "fixture.h"
#include "provider/stream_reader.h"
#include "support/hostile_server.h"

namespace tarnwick::provider::anthropic {
namespace hostile_stream {
namespace {

using testsupport::HostileConn;
using testsupport::HostileServer;
using testsupport::RawChunk;
using testsupport::RawHead;

// This frames one event-stream event as a raw HTTP chunk for the chunked body.
std::string sse(std::string_view type, std::string_view json) {
  return RawChunk("event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n");
}

TEST(AnthropicHostileStreamTest, AnEndlessAnswerStopsAtTheBudget) {
  const std::string piece(4000, 'a');
  // Chunked encoding lets the body run on with no declared length, and message_start goes out
  // first, as the service sends it.
  const std::string head =
      RawHead(200, "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n") +
      sse("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})");
  struct Case {
    const char* name;
    std::string block;  // the content block's start
    std::string delta;  // then this delta forever
    ChunkType shown;
  } cases[] = {
      {"text", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + piece + "\"}}",
       ChunkType::kText},
      {"thinking",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" + piece +
           "\"}}",
       ChunkType::kReasoning},
      {"tool input",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"bash","input":{}}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
           piece + "\"}}",
       ChunkType::kToolCallStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string block = sse("content_block_start", c.block);
    const std::string delta = sse("content_block_delta", c.delta);
    HostileServer server([&](size_t, const std::string&, HostileConn& conn) {
      // The start and block are sent once; only if that succeeds is the delta repeated, up to 256
      // MiB.
      if (conn.Send(head + block)) conn.SendForever(delta, size_t{256} << 20);
    });
    auto p = testing::mustNew(testing::localConfig(server.BaseURL()));
    ASSERT_TRUE(p);
    auto ch = p->Stream({}, Request{.Messages = {Message{.Role = "user", .Content = "go"}}});
    ASSERT_TRUE(ch) << ch.error().message();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testing::kBound);
    size_t shown = 0;
    base::Error err;
    bool closed = false;
    for (;;) {
      auto got = ch->Recv(ctx);
      // A failed Recv means the bound ran out, while an empty value means the channel closed;
      // closed records which of the two happened.
      if (!got || !*got) {
        closed = got.has_value();
        break;
      }
      const Chunk& chunk = **got;
      if (chunk.Type == ChunkType::kError) err = chunk.Err;
      // Each chunk counts its text plus one, so even chunks with empty text add to the total.
      if (chunk.Type == c.shown) shown += chunk.Text.size() + 1;
      EXPECT_NE(chunk.Type, ChunkType::kToolCallComplete) << "an oversized call was completed";
    }
    cancel();
    ASSERT_TRUE(closed) << "the stream did not end";
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "model answer exceeds 16 MiB");
    EXPECT_GT(shown, 0u);
    // The +1 per chunk allows about one extra byte per 4000-byte piece. For example, 16 MiB / 4000
    // gives 4194 chunks, so the limit is kMaxAnswerBytes + 4195.
    EXPECT_LE(shown, kMaxAnswerBytes + kMaxAnswerBytes / piece.size() + 1);
    // The server's script finishing shows that the client closed the connection instead of leaving
    // it open.
    EXPECT_TRUE(server.WaitScriptsDone(1, testing::kBound)) << "the connection stayed open";
    // Well under the 256 MiB offered, this shows that reading stopped soon after the budget was
    // reached.
    EXPECT_LT(server.BytesSent(), size_t{40} << 20);
  }
}

}  // namespace
}  // namespace hostile_stream
}  // namespace tarnwick::provider::anthropic
