// The stream decoder on in-memory lines: think blocks, reasoning fields, tool-call
// assembly, usage, completion and the errors that end a read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "chunks.h"
#include "provider/openai/stream_decoder.h"
#include "provider/provider.h"
#include "provider/retry.h"
#include "support/mutation.h"

namespace tarnwick::provider::openai {
namespace {

using testing::Describe;
using testing::RecordingSink;
using Strings = std::vector<std::string>;

// Renders a splitter result as "[reasoning|text]" so that each push or flush compares as one
// string. An empty side shows as nothing between the brackets, so "[|]" means both sides were
// empty.
std::string parts(const ThinkSplitter::Parts& p) { return "[" + p.reasoning + "|" + p.text + "]"; }

// One splitter scenario. The fragments go in order to a fresh ThinkSplitter, and each push must
// yield the matching entry of pushes. flushed is what flush() must return after the last push.
struct SplitCase {
  const char* name;
  std::vector<std::string> fragments;
  Strings pushes;  // "[reasoning|text]" per fragment
  // What flush() releases once every fragment is pushed, which covers bytes the splitter was still
  // holding back.
  std::string flushed;
};

// Take the first case. "<thi" cannot be classified yet, so nothing comes out. "nk>plan" completes
// the opening tag and releases "plan" as reasoning. "</th" is held as a possible close tag.
// "ink>\n\nAnswer" closes the block, and the blank lines before "Answer" are dropped. Only a tag
// at the very start opens a block: a "<think>" that comes after other text passes through as text.
TEST(ThinkSplitter, ClassifiesLeadingBlockOnly) {
  const std::vector<SplitCase> cases = {
      {"tags cut after their fourth byte",
       {"<thi", "nk>plan", "</th", "ink>\n\nAnswer"},
       {"[|]", "[plan|]", "[|]", "[|Answer]"},
       "[|]"},
      {"spaces before plain text are kept", {"  Hello"}, {"[|  Hello]"}, "[|]"},
      {"spaces before the tag are lost", {"  <think>x"}, {"[x|]"}, "[|]"},
      {"a tag later in the text is text",
       {"Hi ", "<think>no</think>"},
       {"[|Hi ]", "[|<think>no</think>]"},
       "[|]"},
      {"open block at the end flushes as reasoning", {"<think>abc</thi"}, {"[abc|]"}, "[</thi|]"},
      {"undecided start flushes as text", {"\n<thi"}, {"[|]"}, "[|\n<thi]"},
      {"white space only waits", {" \n\t"}, {"[|]"}, "[| \n\t]"},
      {"a near-tag decides passthrough", {"<thx"}, {"[|<thx]"}, "[|]"},
      {"close tag and text in one fragment",
       {"<think>a</think>  b", " c"},
       {"[a|b]", "[| c]"},
       "[|]"},
      {"close tag split across three fragments",
       {"<think>r<", "/thi", "nk>t"},
       {"[r|]", "[|]", "[|t]"},
       "[|]"},
      {"'<' inside reasoning is not held back forever",
       {"<think>a<b", "c"},
       {"[a<b|]", "[c|]"},
       "[|]"},
  };
  // SCOPED_TRACE attaches the case name to any failure, because every case shares this one test
  // body.
  for (const SplitCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own splitter, so an open block or a held prefix from one case cannot
    // carry into the next.
    ThinkSplitter s;
    Strings got;
    // got[i] is the result of pushing fragments[i], so a mismatch points at the fragment that
    // caused it.
    for (const std::string& f : tc.fragments) got.push_back(parts(s.push(f)));
    EXPECT_EQ(got, tc.pushes);
    // flush must release whatever was held back. Inside an open block the held bytes come out as
    // reasoning ("</thi"); before the start is classified they come out as text ("\n<thi").
    EXPECT_EQ(parts(s.flush()), tc.flushed);
  }
}

// markerSuffixLen gives the length of the tail of the text that is also a prefix of the marker.
// That is the number of bytes the splitter must hold back in case the marker completes in the next
// fragment.
TEST(ThinkSplitter, MarkerSuffixLen) {
  // "abc</thi" ends with "</thi", which is the first five bytes of "</think>", so the result is 5.
  EXPECT_EQ(markerSuffixLen("abc</thi", "</think>"), 5u);
  EXPECT_EQ(markerSuffixLen("abc<", "</think>"), 1u);
  EXPECT_EQ(markerSuffixLen("abc", "</think>"), 0u);
  // "</think" is seven of the marker's eight bytes. A full marker is not yet matched, so all seven
  // stay held.
  EXPECT_EQ(markerSuffixLen("</think", "</think>"), 7u);
  // Empty text has no tail, so nothing is held.
  EXPECT_EQ(markerSuffixLen("", "</think>"), 0u);
}

// Feeds lines to a fresh decoder; on a clean end (the lines ran out or "[DONE]") finishes
// the stream when it is complete and reports "incomplete" otherwise.
Strings decode(const Strings& lines) {
  // "svc" is the service name. Every error the decoder returns carries it as a "svc: " prefix, as
  // the table's expected messages show.
  StreamDecoder dec("svc");
  RecordingSink sink;
  for (const std::string& line : lines) {
    // Line returns either a Step or an error. An error ends the read at once: the chunks gathered
    // so far are kept, and the failure is added as "fail:<message>".
    auto step = dec.Line(line, sink);
    if (!step) {
      Strings out = Describe(sink.chunks);
      out.push_back("fail:" + step.error().message());
      return out;
    }
    // kDone stops the feed, which is why a malformed line after "[DONE]" is never parsed.
    if (*step == StreamDecoder::Step::kDone) break;
  }
  // Complete() holds after "[DONE]" or a finish reason. Finish then emits what is still pending:
  // held-back think text, tool-call completions and the final done, in that order, as the
  // "held-back text" case shows.
  if (dec.Complete()) {
    dec.Finish(sink);
  } else {
    // A stream that ended without either marker gets an error chunk here, so the table can expect
    // "error:incomplete".
    sink.chunks.push_back(Chunk{.Type = ChunkType::kError, .Err = base::NewError("incomplete")});
  }
  return Describe(sink.chunks);
}

// Wraps a JSON payload in the "data: " prefix of a server-sent event line, which is the form Line
// parses.
std::string data(std::string_view json) { return "data: " + std::string(json); }

// One decoder scenario: the raw lines fed to decode() and the Describe()d chunks expected from
// them.
struct DecodeCase {
  const char* name;
  Strings lines;
  Strings want;
};

// The table fixes the decoder's ordering rules. Usage goes out before the deltas of the same
// event, and a reasoning field before the think-block content. Only the first choice is read. Tool
// calls complete in index order at the end, with "call_<index>" made up when no id came. In the
// first usage case, 40 cached of 100 prompt tokens gives miss=60. An explicit miss count of 50 is
// kept as is, even though 30 + 50 is not 100.
TEST(StreamDecoder, Table) {
  const std::vector<DecodeCase> cases = {
      {"only done", {"data: [DONE]"}, {"done"}},
      {"done without space and trailing blanks", {"data:[DONE]   "}, {"done"}},
      {"other fields and comments skipped",
       {": keep-alive", "event: ping", "", "id: 3", "  data: [DONE]"},
       {"done"}},
      {"lines after done are not read", {"data: [DONE]", "data: {oops"}, {"done"}},
      {"empty data is a decode error",
       {"data:"},
       {"fail:svc: decode stream: unexpected end of JSON input"}},
      {"a wrongly typed field is a decode error",
       {data(R"({"choices":[{"delta":{"content":5}}]})")},
       {"fail:svc: decode stream: json: cannot unmarshal number into field \"content\" of type "
        "string"}},
      {"error object", {data(R"({"error":{"message":"overloaded"}})")}, {"fail:svc: overloaded"}},
      {"null error and usage are nothing",
       {data(
            R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}],"usage":null,"error":null})"),
        "data: [DONE]"},
       {"text:a", "done"}},
      {"reasoning_content wins over reasoning",
       {data(R"({"choices":[{"delta":{"reasoning_content":"rc","reasoning":"r"}}]})"),
        "data: [DONE]"},
       {"reasoning:rc", "done"}},
      {"reasoning field, then the think block",
       {data(R"({"choices":[{"delta":{"reasoning":"f","content":"<think>b</think>t"}}]})"),
        "data: [DONE]"},
       {"reasoning:f", "reasoning:b", "text:t", "done"}},
      {"finish reason without done completes",
       {data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})")},
       {"text:a", "done"}},
      {"neither done nor finish reason is incomplete",
       {data(R"({"choices":[{"delta":{"content":"a"}}]})")},
       {"text:a", "error:incomplete"}},
      {"usage carries the finish reason seen before it",
       {data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
        data(
            R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":7,"total_tokens":107,"prompt_tokens_details":{"cached_tokens":40}}})"),
        "data: [DONE]"},
       {"usage:100/7/107 hit=40 miss=60 r=0 fin=length", "done"}},
      {"usage without any finish reason",
       {data(R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":100}})"), "data: [DONE]"},
       {"usage:100/0/0 hit=100 miss=0 r=0 fin=", "done"}},
      {"explicit miss count wins; hit field beats details",
       {data(
            R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":30,"prompt_cache_miss_tokens":50,"prompt_tokens_details":{"cached_tokens":99},"completion_tokens_details":{"reasoning_tokens":9}}})"),
        "data: [DONE]"},
       {"usage:100/0/0 hit=30 miss=50 r=9 fin=", "done"}},
      {"usage comes before the deltas of its event",
       {data(
           R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"total_tokens":1}})")},
       {"usage:0/0/1 hit=0 miss=0 r=0 fin=stop", "text:x", "done"}},
      {"only the first choice counts",
       {data(
            R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"stop"}]})"),
        "data: [DONE]"},
       {"text:a", "done"}},
      {"tool calls out of index order complete by index with made-up ids",
       {data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"b","arguments":"{\"x\""}}]}}]})"),
        data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"a","arguments":"{}"}}]}}]})"),
        data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})"),
        "data: [DONE]"},
       {"start:/b", "start:c0/a", "complete:c0/a/{}", "complete:call_1/b/{\"x\":1}", "done"}},
      {"a call is announced when its name arrives; later names and ids replace",
       {data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{"}}]}}]})"),
        data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"first","arguments":"}"}}]}}]})"),
        data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c2","function":{"name":"second"}}]}}]})"),
        "data: [DONE]"},
       {"start:c1/first", "complete:c2/second/{}", "done"}},
      {"held-back text comes before the calls at the end",
       {data(
            R"({"choices":[{"delta":{"content":"<think>a</th","tool_calls":[{"index":0,"id":"k","function":{"name":"n"}}]}}]})"),
        "data: [DONE]"},
       {"reasoning:a", "start:k/n", "reasoning:</th", "complete:k/n/", "done"}},
  };
  // decode() builds a new decoder and sink for every case, so the cases do not share state.
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(decode(tc.lines), tc.want);
  }
}

// Forwarded() turns true only once a chunk reaches the sink. A call with an id but no name is not
// announced yet, and "<th" is still held by the splitter, so neither forwards anything. A usage
// event is forwarded at once.
TEST(StreamDecoder, ForwardedOnlyForChunksTheConsumerActsOn) {
  StreamDecoder dec("svc");
  RecordingSink sink;
  ASSERT_TRUE(
      dec.Line(data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x"}]}}]})"), sink));
  ASSERT_TRUE(dec.Line(data(R"({"choices":[{"delta":{"content":"<th"}}]})"), sink));
  EXPECT_FALSE(dec.Forwarded()) << "an unnamed call and an undecided tag deliver nothing";
  ASSERT_TRUE(dec.Line(data(R"({"usage":{"total_tokens":3}})"), sink));
  EXPECT_TRUE(dec.Forwarded());
}

// AcceptOnly(1) lets the sink take a single chunk. The reasoning field goes out first, so "r" is
// accepted. The refused text chunk then makes Line return kStopped rather than an error.
TEST(StreamDecoder, StopsWhenTheSinkRefuses) {
  StreamDecoder dec("svc");
  RecordingSink sink;
  sink.AcceptOnly(1);
  auto step = dec.Line(data(R"({"choices":[{"delta":{"reasoning":"r","content":"t"}}]})"), sink);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, StreamDecoder::Step::kStopped);
  EXPECT_EQ(Describe(sink.chunks), Strings{"reasoning:r"});
}

// A payload cut off mid-object fails with the "svc: decode stream: " prefix. IsConnReset must be
// false for it, so a garbled event is never treated like a dropped connection.
TEST(StreamDecoder, DecodeErrorsAreNotDroppedConnections) {
  StreamDecoder dec("svc");
  RecordingSink sink;
  auto step = dec.Line("data: {\"choices\":", sink);
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().message().starts_with("svc: decode stream: "));
  EXPECT_FALSE(IsConnReset(step.error()))
      << "a garbled event must not make the request be sent again";
}

// Flattens every field of a decoded event, or its error message, into one string. The two readers
// can then be compared with a single EXPECT_EQ, and any field that differs shows up in the
// failure.
std::string describeEvent(const std::expected<StreamEvent, base::Error>& ev) {
  if (!ev) return "error: " + ev.error().message();
  std::string out = fmt::format(
      "choice={} finish={} content={} rc={} r={} usage={}:{},{},{},{},{},{},{} "
      "error={}:{}",
      ev->hasChoice, ev->finishReason, ev->content, ev->reasoningContent, ev->reasoning,
      ev->hasUsage, ev->usage.promptTokens, ev->usage.completionTokens, ev->usage.totalTokens,
      ev->usage.promptCacheHitTokens, ev->usage.promptCacheMissTokens, ev->usage.cachedTokens,
      ev->usage.reasoningTokens, ev->hasError, ev->errorMessage);
  // Calls are appended in the order the event holds them, so a difference in order between the
  // readers also shows.
  for (const auto& c : ev->toolCalls) {
    out += fmt::format(" call={}:{}:{}:{}", c.index, c.id, c.name, c.arguments);
  }
  return out;
}

// simdjson reads the payloads it can take and hands the rest to the single-pass reader;
// either way the event, or the error text, is the single-pass reader's.
TEST(StreamEvent, FastDecodingAgreesWithTheSinglePassReader) {
  // Used for the two nesting payloads at the end of the table, which differ by exactly one level,
  // so the readers are compared on both of those depths.
  const std::string deep(10'000, '[');
  // The payloads cover duplicate keys, null where an object or array is expected, wrongly typed
  // members, several number spellings, raw non-ASCII bytes, a lone surrogate escape, bytes before
  // the value, trailing text, top-level non-objects and truncation.
  const std::vector<std::string> table = {
      R"({"choices":[{"index":0,"delta":{"content":"hi","tool_calls":[{"index":1,"id":"c","function":{"name":"ls","arguments":"{}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":1},"completion_tokens_details":{"reasoning_tokens":2}}})",
      R"({"choices":[{"delta":{"content":"a","content":null}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":null})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})",
      R"({"choices":[null,{"delta":{"content":"later"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[null,{"index":2}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[7]}}]})",
      R"({"choices":[{"delta":{}},{"delta":{"content":5}}]})",
      R"({"usage":{"prompt_tokens":-0}})",
      R"({"usage":{"prompt_tokens":1.0}})",
      R"({"usage":{"prompt_tokens":1e2}})",
      R"({"usage":{"prompt_tokens":9223372036854775808}})",
      R"({"usage":{"prompt_tokens":"3"}})",
      R"({"usage":null,"error":null})",
      R"({"error":{"message":"boom","message":null}})",
      R"({"error":"text"})",
      R"(null)",
      R"([1])",
      R"("s")",
      "{\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}",
      R"({"choices":[{"delta":{"content":"\ud800x"}}]})",
      "\xEF\xBB\xBF{}",
      R"({"choices":[{"delta":{"content":"a"}}]} x)",
      R"({"x":)" + deep.substr(1) + std::string(deep.size() - 1, ']') + "}",
      R"({"x":)" + deep + std::string(deep.size(), ']') + "}",
      R"({"choices":[{"delta":{"content":"cut)",
  };
  // The fast path and the strict reader must produce identical descriptions, including the same
  // error text on failure.
  for (const std::string& payload : table) {
    SCOPED_TRACE(payload.substr(0, 80));
    EXPECT_EQ(describeEvent(decodeStreamEvent(payload)),
              describeEvent(decodeStreamEventStrict(payload)));
  }
  // Damaged payloads: the same whichever reader takes them.
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    // Mutate damages table[0], the payload that sets the most fields. ASSERT stops at the first
    // disagreement and prints the damaged payload.
    std::string p = testsupport::Mutate(table[0], rng);
    ASSERT_EQ(describeEvent(decodeStreamEvent(p)), describeEvent(decodeStreamEventStrict(p))) << p;
  }
}

}  // namespace
}  // namespace tarnwick::provider::openai
