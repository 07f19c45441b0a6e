// Streams from a hostile model server on loopback: an endless but well-formed answer stops
// at the answer budget, and framing that breaks mid-stream ends the stream without a
// re-send or an interruption that would have the answer continued.
#include <gtest/gtest.h>

#include "chunks.h"
#include "provider/openai/openai.h"
#include "provider/provider.h"
#include "provider/stream_reader.h"
#include "support/hostile_chat.h"

namespace tarnwick::provider::openai {
namespace hostile_stream {
namespace {

using namespace std::chrono_literals;
using testsupport::ChatAnswers;
using testsupport::ChatDeltaChunk;
using testsupport::EndlessChatAnswer;
using testsupport::HostileServer;

// Upper bound for draining one stream and for the server and readers to wind down. Reaching it
// means the stream did not end on its own.
constexpr auto kBound = 60s;
// The server offers 256 MiB, far past the 16 MiB answer budget, so only the client's own limit can
// end these streams.
constexpr size_t kOffer = size_t{256} << 20;

// Points a provider at the loopback server's /v1. If construction fails it records a test failure
// and returns null.
std::shared_ptr<Provider> client(const HostileServer& server) {
  Config cfg;
  cfg.BaseURL = server.BaseURL() + "/v1";
  cfg.Model = "m";
  cfg.Name = "svc";
  auto p = NewWithOptions(cfg, Options{});
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nullptr;
}

/// What one stream delivered, counted rather than kept.
struct Tally {
  size_t textBytes = 0;
  size_t reasoningBytes = 0;
  std::vector<std::string> kinds;  // "text", "start", "complete", "error:..." in order, runs folded
  // The error of the last error chunk, left empty when none arrived.
  base::Error err;
  // True when Recv reported the channel closed; false when Recv itself failed, as on the kBound
  // timeout.
  bool closed = false;
};

// Reads until the channel closes or the timeout expires. A chunk's kind is added only when it
// differs from the previous one, so an endless text answer tallies as {"text","error"} rather than
// thousands of entries.
Tally drain(base::Channel<Chunk> ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
  Tally t;
  for (;;) {
    auto got = ch.Recv(ctx);
    // A Recv with no value is a failure such as the timeout; a value holding nothing means the
    // channel closed.
    if (!got || !*got) {
      t.closed = got.has_value();
      break;
    }
    Chunk& c = **got;
    // Kinds not renamed below keep their Describe() form, such as "start:c1/bash".
    std::string kind = testing::Describe(c);
    if (c.Type == ChunkType::kText) {
      t.textBytes += c.Text.size();
      kind = "text";
    } else if (c.Type == ChunkType::kReasoning) {
      t.reasoningBytes += c.Text.size();
      kind = "reasoning";
    } else if (c.Type == ChunkType::kToolCallComplete) {
      kind = "complete";
    } else if (c.Type == ChunkType::kError) {
      t.err = c.Err;
      kind = "error";
    }
    if (t.kinds.empty() || t.kinds.back() != kind) t.kinds.push_back(kind);
  }
  // Releases the timeout context once draining is done.
  cancel();
  return t;
}

// For endless text, reasoning or tool arguments, the client must stop at kMaxAnswerBytes with an
// answer-too-large error that is not an interruption. It must close the connection after one
// request and keep peak memory growth within the bound.
TEST(OpenAIHostileStreamTest, AnEndlessAnswerStopsAtTheBudget) {
  const std::string piece(4000, 'a');
  struct Case {
    const char* name;
    std::string first;  // sent once after the head
    std::string event;  // then forever
    std::vector<std::string> kinds;
  } cases[] = {
      {"text", "", ChatDeltaChunk(R"({"content":")" + piece + R"("})"), {"text", "error"}},
      {"reasoning", "", ChatDeltaChunk(R"({"reasoning_content":")" + piece + R"("})"),
       {"reasoning", "error"}},
      {"tool arguments",
       ChatDeltaChunk(
           R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"bash","arguments":""}}]})"),
       ChatDeltaChunk(R"({"tool_calls":[{"index":0,"function":{"arguments":")" + piece +
                      R"("}}]})"),
       {"start:c1/bash", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EndlessChatAnswer sends first once after the head, then repeats event until kOffer bytes are
    // sent.
    HostileServer server(EndlessChatAnswer(c.first, c.event, kOffer));
    auto p = client(server);
    // Resetting the peak first means the later difference measures only this stream's memory.
    testsupport::ResetPeakRss();
    const size_t before = testsupport::PeakRssKiB();
    auto ch = p->Stream({}, Request{.Messages = {Message{.Role = "user", .Content = "go"}}});
    ASSERT_TRUE(ch) << ch.error().message();
    Tally t = drain(std::move(*ch));
    ASSERT_TRUE(t.closed) << "the stream did not end";
    EXPECT_EQ(t.kinds, c.kinds);
    ASSERT_TRUE(t.err);
    EXPECT_EQ(t.err.message(), "model answer exceeds 16 MiB");
    EXPECT_TRUE(IsAnswerTooLarge(t.err));
    EXPECT_FALSE(IsStreamInterrupted(t.err));
    const size_t delivered = t.textBytes + t.reasoningBytes;
    EXPECT_LE(delivered, kMaxAnswerBytes);
    // Tool arguments are never delivered as text, so only the text and reasoning cases must come
    // within one 4000-byte piece of the budget.
    if (c.kinds.front() != "start:c1/bash") {
      EXPECT_GT(delivered, kMaxAnswerBytes - piece.size());
    }
    EXPECT_TRUE(server.WaitScriptsDone(1, kBound)) << "the connection stayed open";
    // Far below the 256 MiB offered, which shows the client stopped reading soon after the budget.
    EXPECT_LT(server.BytesSent(), size_t{40} << 20);
    EXPECT_EQ(server.Requests(), 1u);
    // The arguments are held until the call completes: the budget bounds them too.
    EXPECT_LT(testsupport::PeakRssKiB() - before, (size_t{160} << 10) * testsupport::kMemoryBoundScale);
    // No stream reader may still be running once the stream has ended.
    EXPECT_TRUE(WaitForNoStreamReaders(kBound));
  }
}

// Each case sends valid events and then breaks the chunked transfer framing. The error must
// mention "malformed" and count as a protocol error. It must not count as an interruption, which
// would have the answer continued, and it must not lead to a second request.
TEST(OpenAIHostileStreamTest, BrokenFramingMidStreamIsNeitherResentNorAnInterruption) {
  struct Case {
    const char* name;
    std::string before;  // events before the framing breaks
    std::string broken;
    std::vector<std::string> kinds;
  } cases[] = {
      {"bad chunk size after text", ChatDeltaChunk(R"({"content":"hi"})"), "zz\r\n",
       {"text", "error"}},
      {"bad chunk size first", "", "zz\r\n", {"error"}},
      {"chunk longer than said after text", ChatDeltaChunk(R"({"content":"hi"})"),
       "3\r\nabcdef\r\n", {"text", "error"}},
      {"endless chunk extension after text", ChatDeltaChunk(R"({"content":"hi"})"),
       "5;" + std::string(64 << 10, 'e'), {"text", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole script is one response whose framing breaks right after c.before.
    HostileServer server(ChatAnswers({c.before + c.broken}, false, kBound));
    auto p = client(server);
    auto ch = p->Stream({}, Request{.Messages = {Message{.Role = "user", .Content = "go"}}});
    ASSERT_TRUE(ch) << ch.error().message();
    Tally t = drain(std::move(*ch));
    ASSERT_TRUE(t.closed);
    EXPECT_EQ(t.kinds, c.kinds);
    ASSERT_TRUE(t.err);
    EXPECT_NE(t.err.message().find("malformed"), std::string::npos) << t.err.message();
    EXPECT_TRUE(platform::IsProtocolError(t.err)) << t.err.message();
    EXPECT_FALSE(IsStreamInterrupted(t.err)) << "would be continued: " << t.err.message();
    EXPECT_EQ(server.Requests(), 1u) << "re-sent";
    EXPECT_TRUE(WaitForNoStreamReaders(kBound));
  }
}

}  // namespace
}  // namespace hostile_stream
}  // namespace tarnwick::provider::openai
