// A model service in the test process: each call to Stream plays the next scripted list of
// chunks over the same rendezvous queue a real provider uses, optionally after failed tries
// that the real retrying sender announces through the context's retry notice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tarnwick::testsupport {

/// What one model call does.
struct ScriptedCall {
  /// Delivered in order; the queue is closed after the last one.
  std::vector<provider::Chunk> chunks;
  /// When set, Stream fails with it and nothing is delivered.
  base::Error startErr;
  /// Tries answered 503 before the call gets through. They go through the real
  /// SendWithRetry (without waiting), so each retry is announced to the retry notice of
  /// the context; more than 10 make Stream fail with the last APIError.
  int retries = 0;
  /// After the chunks, keep the stream open (silent) until the call's context ends.
  bool holdOpen = false;
};

/// Chooses the call for the index-th Stream (0-based) given the request.
using ScriptFn = std::function<ScriptedCall(int index, const provider::Request& req)>;

/// Thread-safe. The destructor ends and joins every delivering thread.
class ScriptedProvider : public provider::Provider {
 public:
  /// Plays the calls in order; a call beyond the list fails with "scripted provider: no
  /// call left for request N".
  explicit ScriptedProvider(std::vector<ScriptedCall> calls, std::string name = "scripted");
  explicit ScriptedProvider(ScriptFn fn, std::string name = "scripted");
  ~ScriptedProvider() override;

  std::string Name() const override { return name_; }
  std::expected<base::Channel<provider::Chunk>, base::Error> Stream(
      const base::Context& ctx, const provider::Request& req) override;

  /// Every request received, in order.
  std::vector<provider::Request> Requests() const;
  size_t CallCount() const;

 private:
  std::string name_;
  ScriptFn fn_;
  mutable std::mutex mu_;
  std::vector<provider::Request> requests_;
  std::vector<base::CancelFunc> cancels_;
  std::vector<std::jthread> readers_;
};

provider::Chunk TextChunk(std::string text);
provider::Chunk ReasoningChunk(std::string text, std::string signature = "");
provider::Chunk ToolStartChunk(std::string id, std::string name);
provider::Chunk ToolCallChunk(std::string id, std::string name, std::string args);
/// Usage with TotalTokens = prompt + completion.
provider::Chunk UsageChunk(int64_t prompt, int64_t completion, std::string finish = "stop",
                           int64_t cacheHit = 0, int64_t cacheMiss = 0);
provider::Chunk DoneChunk();
provider::Chunk ErrorChunk(base::Error err);
/// An error chunk for a connection that broke after part of the answer was delivered.
provider::Chunk InterruptedChunk();

/// A plain answer: the text as one delta, a usage of 10 + 5 tokens, done.
ScriptedCall TextAnswer(std::string text);
/// An answer that calls tools: a start and a complete chunk per call, usage, done.
ScriptedCall ToolAnswer(std::vector<provider::ToolCall> calls);

}  // namespace tarnwick::testsupport
