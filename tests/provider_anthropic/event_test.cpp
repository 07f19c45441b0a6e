// Event payloads read through simdjson and through the generic reader alone: the same
// event, or the same error text, for every payload, valid or damaged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "provider/anthropic/stream.h"
#include "support/mutation.h"

namespace tarnwick::provider::anthropic {
namespace {

// The four token counts are joined into one string so that usage compares as text.
std::string usageText(const WireUsage& u) {
  return fmt::format("{},{},{},{}", u.inputTokens, u.outputTokens, u.cacheCreationInputTokens,
                     u.cacheReadInputTokens);
}

// This renders the error text or every field of the event, so equal strings mean the same event or
// the same error message.
std::string describe(const std::expected<StreamEvent, base::Error>& ev) {
  if (!ev) return "error: " + ev.error().message();
  return fmt::format(
      "type={} index={} msg={}:{} block={}:{}:{}:{} delta={}:{}:{}:{}:{}:{}:{} usage={}:{} "
      "error={}:{}:{}",
      ev->type, ev->index, ev->hasMessageUsage, usageText(ev->messageUsage), ev->hasContentBlock,
      ev->blockType, ev->blockID, ev->blockName, ev->hasDelta, ev->deltaType, ev->text,
      ev->thinking, ev->signature, ev->partialJSON, ev->stopReason, ev->hasUsage,
      usageText(ev->usage), ev->hasError, ev->errorType, ev->errorMessage);
}

// The table covers valid events, duplicate keys, null and wrongly typed members, non-object roots,
// bad UTF-8, a lone surrogate, a byte order mark, trailing text and truncation. It ends with two
// nestings one level apart, so whatever depth one reader rejects, the other must reject too.
TEST(AnthropicEvent, FastDecodingAgreesWithTheGenericReader) {
  const std::string deep(10'000, '[');
  const std::vector<std::string> table = {
      R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":5,"cache_read_input_tokens":7,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"ls","input":{}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi \u00e9 \ud83d\ude00"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":503}})",
      R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
      R"({"type":"a","type":"b","index":1,"index":null})",
      R"({"type":null,"delta":null,"usage":null,"message":null,"error":null,"content_block":null})",
      R"({"message":{"usage":null}})",
      R"({"message":{"usage":{"input_tokens":1.0}}})",
      R"({"index":"0"})",
      R"({"index":1e2})",
      R"({"index":-0})",
      R"({"index":9223372036854775808})",
      R"({"delta":{"text":7}})",
      R"({"delta":[]})",
      R"({"content_block":{"name":{}}})",
      R"(null)",
      R"([1])",
      R"(5)",
      "{\"type\":\"a\xFF\"}",
      R"({"type":"\udc00"})",
      "\xEF\xBB\xBF{}",
      R"({"type":"a"} x)",
      R"({"type":"ping")",
      R"({"x":)" + deep.substr(1) + std::string(deep.size() - 1, ']') + "}",
      R"({"x":)" + deep + std::string(deep.size(), ']') + "}",
  };
  for (const std::string& payload : table) {
    SCOPED_TRACE(payload.substr(0, 80));
    EXPECT_EQ(describe(decodeStreamEvent(payload)), describe(decodeStreamEventStrict(payload)));
  }
  // A fixed seed makes the mutations reproducible. Only the first five entries, the valid events,
  // are mutated in turn, and ASSERT stops at the first disagreement and prints the payload.
  std::mt19937 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    std::string p = testsupport::Mutate(table[static_cast<size_t>(i) % 5], rng);
    ASSERT_EQ(describe(decodeStreamEvent(p)), describe(decodeStreamEventStrict(p))) << p;
  }
}

}  // namespace
}  // namespace tarnwick::provider::anthropic
