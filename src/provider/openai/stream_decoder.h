// Turning the lines of one chat-completions event stream into chunks: reasoning fields, a
// leading <think> block, answer text, tool calls assembled from fragments, usage, and the
// decision whether the stream completed. Pure: no I/O, no threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider::openai {

/// Splits a reasoning block written as "<think>...</think>" off the start of the answer
/// text. Only a block at the very start (after white space) counts, once per response.
class ThinkSplitter {
 public:
  struct Parts {
    std::string reasoning;
    std::string text;
  };
  /// Classifies the next fragment of answer text; either part may be empty.
  Parts push(std::string_view fragment);
  /// At the end of a complete stream: what is still held back, as reasoning inside an open
  /// block, else as text.
  Parts flush();

 private:
  enum class Mode { kUndecided, kInside, kPassthrough };
  Parts scanClose(std::string_view fragment);
  Mode mode_ = Mode::kUndecided;
  std::string pending_;
};

/// Length of the longest ending of s, at most marker.size() - 1 bytes, that is a
/// beginning of marker.
size_t markerSuffixLen(std::string_view s, std::string_view marker);

/// The token counts of an event as the service wrote them.
struct WireUsage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t totalTokens = 0;
  int64_t promptCacheHitTokens = 0;
  int64_t promptCacheMissTokens = 0;
  int64_t cachedTokens = 0;     // prompt_tokens_details.cached_tokens
  int64_t reasoningTokens = 0;  // completion_tokens_details.reasoning_tokens
  bool operator==(const WireUsage&) const = default;
};

/// Cache hits from either field the services use; misses derived from the prompt count
/// when only hits are reported.
Usage normaliseUsage(const WireUsage& u, std::string finishReason);

/// The fields of one event that the decoder acts on.
struct StreamEvent {
  struct Call {
    int64_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const Call&) const = default;
  };
  bool hasChoice = false;
  std::string finishReason;
  std::string content;
  std::string reasoningContent;
  std::string reasoning;
  std::vector<Call> toolCalls;
  bool hasUsage = false;
  WireUsage usage;
  bool hasError = false;
  std::string errorMessage;
  bool operator==(const StreamEvent&) const = default;
};

/// Decodes one event payload as the typed decoder the services are written against: the
/// whole text must be valid JSON, unknown members are skipped, null leaves a field as it
/// was, and a member of the wrong type is an error. simdjson reads the payloads it can
/// take; every other payload goes to the single-pass JsonReader, whose result and error
/// text stand.
std::expected<StreamEvent, base::Error> decodeStreamEvent(std::string_view payload);
/// The same decoding by the single-pass JsonReader alone.
std::expected<StreamEvent, base::Error> decodeStreamEventStrict(std::string_view payload);

/// Where decoded chunks go. Put returns false when the chunk could not be delivered (the
/// consumer is gone); the decoder then stops.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool Put(Chunk&& chunk) = 0;
};

/// Decodes one response. Feed every line to Line; when the body ends, ask Complete and,
/// if complete, call Finish.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string providerName) : provider_(std::move(providerName)) {}

  enum class Step {
    kMore,     // keep reading
    kDone,     // "[DONE]" arrived: the stream is complete
    kStopped,  // the sink refused a chunk
  };
  /// Handles one line (without its line end). An error ends the read: an undecodable
  /// payload, an error object sent by the service, or an event that would take the
  /// answer past kMaxAnswerBytes (AnswerTooLarge, before any of its chunks is put).
  std::expected<Step, base::Error> Line(std::string_view line, ChunkSink& sink);

  /// True when "[DONE]" or a finish reason was seen.
  bool Complete() const { return sawDone_ || !finishReason_.empty(); }
  /// True once a usage, reasoning, text or tool-call start chunk was delivered.
  bool Forwarded() const { return forwarded_; }
  /// Delivers the held-back text, the complete tool calls by ascending index (missing ids
  /// become "call_<index>") and the done chunk. False when the sink refused one.
  bool Finish(ChunkSink& sink);

 private:
  bool put(ChunkSink& sink, Chunk&& chunk);
  bool putText(ChunkSink& sink, ChunkType type, std::string text);
  bool handleDelta(const StreamEvent& ev, ChunkSink& sink);
  /// The answer bytes an event adds: reasoning, content and tool-call arguments.
  static size_t answerBytes(const StreamEvent& ev);

  std::string provider_;
  std::map<int64_t, ToolCall> calls_;
  std::set<int64_t> announced_;
  std::string finishReason_;
  bool sawDone_ = false;
  bool forwarded_ = false;
  ThinkSplitter splitter_;
  AnswerBudget budget_;
};

}  // namespace tarnwick::provider::openai
