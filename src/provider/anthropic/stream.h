// Reading the messages event stream: events decoded into chunks (text, reasoning and its
// signature, tool calls assembled from their input fragments, one usage record in the
// shape the rest of the program expects), and the reader thread around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "provider/message.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider::anthropic {

/// The service's stop reason as the finish reason used everywhere else ("end_turn" and
/// "stop_sequence" -> "stop", "tool_use" -> "tool_calls", "max_tokens" -> "length");
/// any other reason, empty included, unchanged.
std::string mapStopReason(std::string_view reason);

/// Token counts as the service reports them.
struct WireUsage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cacheCreationInputTokens = 0;
  int64_t cacheReadInputTokens = 0;
  bool operator==(const WireUsage&) const = default;
};

/// The fields of one event that the reader acts on; absent objects leave their flag unset.
struct StreamEvent {
  std::string type;
  int64_t index = 0;
  bool hasMessageUsage = false;
  WireUsage messageUsage;
  bool hasContentBlock = false;
  std::string blockType, blockID, blockName;
  bool hasDelta = false;
  std::string deltaType, text, thinking, signature, partialJSON, stopReason;
  bool hasUsage = false;
  WireUsage usage;
  bool hasError = false;
  std::string errorType, errorMessage;
  bool operator==(const StreamEvent&) const = default;
};

/// Decodes one event payload. Unknown keys are ignored and null counts as absent; a value
/// of the wrong JSON type is an error. simdjson reads the payloads it can take; every other
/// payload goes to the generic reader, whose result and error text stand.
std::expected<StreamEvent, base::Error> decodeStreamEvent(std::string_view payload);
/// The same decoding by the generic reader alone.
std::expected<StreamEvent, base::Error> decodeStreamEventStrict(std::string_view payload);

/// Takes each chunk; false when the consumer is gone and reading should stop.
using ChunkSink = std::function<bool(Chunk)>;

/// The state of reading one event stream, fed line by line. Pure: no I/O and no threads,
/// so it is tested and measured on lines in memory. Puts every chunk into the sink in the
/// order of the events; the stream ends with exactly one done or error chunk.
class StreamDecoder {
 public:
  StreamDecoder(std::string providerName, ChunkSink sink);

  /// One line of the body without its line end. False once the stream is over: an error
  /// chunk was put or the sink refused a chunk.
  bool Line(std::string_view line);

  /// The body ended: readErr is empty for a clean end; stalled when the idle watchdog
  /// closed it after idleLimit without data. Puts the final chunks.
  void Finish(const base::Error& readErr, bool stalled, std::chrono::milliseconds idleLimit);

  /// True once any chunk was put.
  bool Forwarded() const { return forwarded_; }

 private:
  struct OpenCall {
    int64_t index;
    ToolCall call;
  };

  bool handle(StreamEvent& ev);
  bool handleBlockStart(const StreamEvent& ev);
  bool handleBlockDelta(StreamEvent& ev);
  bool handleBlockStop(const StreamEvent& ev);
  OpenCall* findCall(int64_t index);
  bool complete() const;
  Usage usage() const;
  bool put(Chunk c);
  bool putError(base::Error err);

  std::string name_;
  ChunkSink sink_;
  std::vector<OpenCall> calls_;  // tool calls between their block's start and stop
  int64_t inputTokens_ = 0;
  int64_t cacheCreationTokens_ = 0;
  int64_t cacheReadTokens_ = 0;
  int64_t outputTokens_ = 0;
  std::string stopReason_;
  AnswerBudget budget_;
  bool usageSeen_ = false;
  bool messageStopSeen_ = false;
  bool forwarded_ = false;
};

/// Reads one accepted response into ch on the calling thread: lines through the decoder,
/// an idle watchdog of idleLimit (120 s when not positive) closing a silent body. Chunks
/// are sent with ctx, so a consumer that cancels never leaves the reader blocked. On the
/// way out it stops the watchdog, closes ch and closes the body, in that order.
void readStream(const base::Context& ctx, std::string providerName,
                std::shared_ptr<platform::HttpResponse> body, base::Channel<Chunk> ch,
                std::chrono::milliseconds idleLimit);

}  // namespace tarnwick::provider::anthropic
