// Helpers shared by the tests of the "openai" provider: chunks as short readable texts,
// and draining a stream's channel with a bound.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "provider/message.h"
#include "provider/openai/stream_decoder.h"

namespace tarnwick::provider::openai::testing {

/// "text:Hi", "reasoning:plan", "start:id/name", "complete:id/name/args",
/// "usage:p/c/t hit=h miss=m r=n fin=reason", "done", "error:message".
inline std::string Describe(const Chunk& c) {
  switch (c.Type) {
    case ChunkType::kText:
      return "text:" + c.Text;
    case ChunkType::kReasoning:
      return "reasoning:" + c.Text + (c.Signature.empty() ? "" : " sig=" + c.Signature);
    case ChunkType::kToolCallStart:
      return c.ToolCall ? fmt::format("start:{}/{}{}", c.ToolCall->ID, c.ToolCall->Name,
                                      c.ToolCall->Arguments.empty() ? "" : " args!")
                        : "start:<none>";
    case ChunkType::kToolCallComplete:
      return c.ToolCall ? fmt::format("complete:{}/{}/{}", c.ToolCall->ID, c.ToolCall->Name,
                                      c.ToolCall->Arguments)
                        : "complete:<none>";
    case ChunkType::kUsage:
      return c.Usage
                 ? fmt::format("usage:{}/{}/{} hit={} miss={} r={} fin={}", c.Usage->PromptTokens,
                               c.Usage->CompletionTokens, c.Usage->TotalTokens,
                               c.Usage->CacheHitTokens, c.Usage->CacheMissTokens,
                               c.Usage->ReasoningTokens, c.Usage->FinishReason)
                 : "usage:<none>";
    case ChunkType::kDone:
      return "done";
    case ChunkType::kError:
      return "error:" + c.Err.message();
  }
  return "?";
}

inline std::vector<std::string> Describe(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(Describe(c));
  return out;
}

/// Every chunk until the channel closes; gives up (and says so) after bound.
inline std::vector<Chunk> Drain(base::Channel<Chunk> ch,
                                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
  std::vector<Chunk> out;
  for (;;) {
    auto got = ch.Recv(ctx);
    if (!got) {
      Chunk c;
      c.Type = ChunkType::kError;
      c.Err = base::NewError("test: channel not closed within the bound");
      out.push_back(std::move(c));
      break;
    }
    if (!*got) break;
    out.push_back(std::move(**got));
  }
  cancel();
  return out;
}

/// Collects what a decoder delivers; refuses after `accept` chunks when set.
class RecordingSink final : public ChunkSink {
 public:
  bool Put(Chunk&& c) override {
    if (accept_ >= 0 && static_cast<int>(chunks.size()) >= accept_) return false;
    chunks.push_back(std::move(c));
    return true;
  }
  void AcceptOnly(int n) { accept_ = n; }
  std::vector<Chunk> chunks;

 private:
  int accept_ = -1;
};

}  // namespace tarnwick::provider::openai::testing
