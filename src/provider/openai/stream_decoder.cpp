/*
 * Decodes the server-sent event lines of a chat-completions stream into Chunks for a ChunkSink.
 * StreamDecoder::Line extracts each data payload and stops on "[DONE]". It decodes the JSON
 * through decodeStreamEvent, which tries a simdjson pass and falls back to the JsonReader pass
 * whenever the fast one refuses. Each event yields usage, reasoning text, visible text split by
 * ThinkSplitter around a leading think block, and tool-call starts, while tool-call fragments
 * accumulate by index. Because the decoder keeps splitter, calls, finish reason and budget across
 * lines, one instance must see a stream's lines in order and then Finish once.
 */
#include "provider/openai/stream_decoder.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_fast.h"
#include "base/text.h"
#include "provider/openai/json_reader.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider::openai {

namespace {

using base::Error;
using Kind = JsonReader::Kind;

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Only these four characters count as whitespace before "<think>" or after "</think>".
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeadingTagSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isTagSpace(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

// ---- think splitter -------------------------------------------------------------------

size_t markerSuffixLen(std::string_view s, std::string_view marker) {
  // Returns the length of the longest proper prefix of marker that ends s; a full match is
  // excluded because find handles it. For example, s "abc</th" with "</think>" gives 4, and "abc"
  // gives 0.
  size_t most = std::min(s.size(), marker.size() - 1);
  for (size_t n = most; n > 0; --n) {
    if (s.substr(s.size() - n) == marker.substr(0, n)) return n;
  }
  return 0;
}

ThinkSplitter::Parts ThinkSplitter::push(std::string_view fragment) {
  switch (mode_) {
    case Mode::kPassthrough:
      // Once the splitter has decided on passthrough, every later fragment goes straight out as
      // text.
      return Parts{{}, std::string(fragment)};
    case Mode::kInside:
      return scanClose(fragment);
    case Mode::kUndecided:
      break;
  }
  // Fragments are buffered until the text after leading whitespace either starts with "<think>" or
  // can no longer become it.
  pending_.append(fragment);
  std::string_view head = trimLeadingTagSpace(pending_);
  // For example, "  <thi" waits, and a following "nk>hello" completes the tag, so "hello" is
  // scanned for the close tag.
  if (head.size() >= kOpenTag.size() && head.starts_with(kOpenTag)) {
    mode_ = Mode::kInside;
    std::string rest(head.substr(kOpenTag.size()));
    pending_.clear();
    return scanClose(rest);
  }
  // A head that could still grow into the tag waits, such as "<th" or only whitespace, where the
  // head is empty. On passthrough the whole buffer is returned as text, leading whitespace
  // included.
  if (head.size() < kOpenTag.size() && kOpenTag.starts_with(head)) return {};
  mode_ = Mode::kPassthrough;
  return Parts{{}, std::exchange(pending_, {})};
}

ThinkSplitter::Parts ThinkSplitter::scanClose(std::string_view fragment) {
  pending_.append(fragment);
  size_t at = pending_.find(kCloseTag);
  if (at != std::string::npos) {
    // Reasoning is everything before "</think>", and the text after it loses its leading
    // whitespace. Passthrough follows, so only one think block at the very start is split off and
    // later tags stay in the text.
    Parts out{
        pending_.substr(0, at),
        std::string(trimLeadingTagSpace(std::string_view(pending_).substr(at + kCloseTag.size())))};
    mode_ = Mode::kPassthrough;
    pending_.clear();
    return out;
  }
  // A tail that may be the start of "</think>" cut across fragments is held back. For example, a
  // buffer "abc</" emits "abc" as reasoning and keeps "</".
  size_t keep = markerSuffixLen(pending_, kCloseTag);
  Parts out{pending_.substr(0, pending_.size() - keep), {}};
  pending_.erase(0, pending_.size() - keep);
  return out;
}

ThinkSplitter::Parts ThinkSplitter::flush() {
  Parts out;
  // An unclosed think block is emitted entirely as reasoning. An undecided buffer, such as "<th"
  // or bare whitespace, is emitted as text.
  if (mode_ == Mode::kInside) {
    out.reasoning = std::exchange(pending_, {});
  } else {
    out.text = std::exchange(pending_, {});
  }
  return out;
}

// ---- usage ------------------------------------------------------------------------------

Usage normaliseUsage(const WireUsage& u, std::string finishReason) {
  Usage out;
  out.PromptTokens = u.promptTokens;
  out.CompletionTokens = u.completionTokens;
  out.TotalTokens = u.totalTokens;
  // prompt_cache_hit_tokens wins when nonzero. Otherwise cached_tokens from prompt_tokens_details
  // is used.
  out.CacheHitTokens = u.promptCacheHitTokens != 0 ? u.promptCacheHitTokens : u.cachedTokens;
  out.CacheMissTokens = u.promptCacheMissTokens;
  // Misses are derived only when none were reported and the hits lie strictly between 0 and the
  // prompt count. For example, prompt 1000 with 300 hits gives 700 misses, and 1000 hits leaves 0.
  if (out.CacheMissTokens == 0 && out.CacheHitTokens > 0 && out.CacheHitTokens < u.promptTokens) {
    out.CacheMissTokens = u.promptTokens - out.CacheHitTokens;
  }
  out.ReasoningTokens = u.reasoningTokens;
  out.FinishReason = std::move(finishReason);
  return out;
}

// ---- events -------------------------------------------------------------------------------

namespace {

// Each decodeX reads one value at the reader's position into its record; members of the
// wrong type are recorded by the reader and skipped.

void decodeFunction(JsonReader& r, StreamEvent::Call& call) {
  // A null function leaves name and arguments as they were. Any other non-object kind is recorded
  // as a mismatch.
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kObject) return r.Mismatch("function", "object");
  r.BeginObject();
  for (std::string_view k; r.NextMember(k);) {
    if (k == "name") {
      r.Text(k, call.name);
    } else if (k == "arguments") {
      r.Text(k, call.arguments);
    } else {
      r.Skip();
    }
  }
}

void decodeToolCall(JsonReader& r, StreamEvent::Call& call) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kObject) return r.Mismatch("tool_calls", "object");
  r.BeginObject();
  for (std::string_view k; r.NextMember(k);) {
    if (k == "index") {
      r.Int(k, call.index);
    } else if (k == "id") {
      r.Text(k, call.id);
    } else if (k == "function") {
      decodeFunction(r, call);
    } else {
      r.Skip();  // "type" and anything else
    }
  }
}

void decodeToolCalls(JsonReader& r, std::vector<StreamEvent::Call>& calls) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kArray) return r.Mismatch("tool_calls", "array");
  // A non-null array replaces the fragments already read for this event. Each element, even a null
  // one, adds a default-constructed Call before it is decoded.
  calls.clear();
  r.BeginArray();
  while (r.NextElement()) decodeToolCall(r, calls.emplace_back());
}

void decodeDelta(JsonReader& r, StreamEvent& ev) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kObject) return r.Mismatch("delta", "object");
  r.BeginObject();
  for (std::string_view k; r.NextMember(k);) {
    if (k == "content") {
      r.Text(k, ev.content);
    } else if (k == "reasoning_content") {
      r.Text(k, ev.reasoningContent);
    } else if (k == "reasoning") {
      r.Text(k, ev.reasoning);
    } else if (k == "tool_calls") {
      decodeToolCalls(r, ev.toolCalls);
    } else {
      r.Skip();
    }
  }
}

// The choice fields of an event come from its first choice, of n.
void takeFirstChoice(StreamEvent& ev, StreamEvent&& first, size_t n) {
  // hasChoice is true whenever the array had at least one element, even when that element was null
  // or empty.
  ev.hasChoice = n > 0;
  ev.finishReason = std::move(first.finishReason);
  ev.content = std::move(first.content);
  ev.reasoningContent = std::move(first.reasoningContent);
  ev.reasoning = std::move(first.reasoning);
  ev.toolCalls = std::move(first.toolCalls);
}

// Only the first choice is used, but every element is read, so a malformed later choice
// is as much an error as a malformed first one.
void decodeChoice(JsonReader& r, StreamEvent& ev) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kObject) return r.Mismatch("choices", "object");
  r.BeginObject();
  for (std::string_view k; r.NextMember(k);) {
    if (k == "delta") {
      decodeDelta(r, ev);
    } else if (k == "finish_reason") {
      r.Text(k, ev.finishReason);
    } else {
      r.Skip();
    }
  }
}

void decodeChoices(JsonReader& r, StreamEvent& ev) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kArray) return r.Mismatch("choices", "array");
  r.BeginArray();
  // rest is reset for each later element, fully decoded so its errors count, and then thrown away.
  StreamEvent first, rest;
  size_t n = 0;
  while (r.NextElement()) {
    if (n++ == 0) {
      decodeChoice(r, first);
    } else {
      rest = StreamEvent();
      decodeChoice(r, rest);
    }
  }
  takeFirstChoice(ev, std::move(first), n);
}

void decodeDetail(JsonReader& r, std::string_view field, std::string_view key, int64_t& out) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kObject) return r.Mismatch(field, "object");
  r.BeginObject();
  for (std::string_view k; r.NextMember(k);) {
    if (k == key) {
      r.Int(k, out);
    } else {
      r.Skip();
    }
  }
}

void decodeUsage(JsonReader& r, StreamEvent& ev) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kObject) return r.Mismatch("usage", "object");
  // hasUsage is set for any object, even an empty one, so Line emits a usage chunk with zero
  // counts.
  ev.hasUsage = true;
  WireUsage& u = ev.usage;
  r.BeginObject();
  for (std::string_view k; r.NextMember(k);) {
    if (k == "prompt_tokens") {
      r.Int(k, u.promptTokens);
    } else if (k == "completion_tokens") {
      r.Int(k, u.completionTokens);
    } else if (k == "total_tokens") {
      r.Int(k, u.totalTokens);
    } else if (k == "prompt_cache_hit_tokens") {
      r.Int(k, u.promptCacheHitTokens);
    } else if (k == "prompt_cache_miss_tokens") {
      r.Int(k, u.promptCacheMissTokens);
    } else if (k == "prompt_tokens_details") {
      decodeDetail(r, k, "cached_tokens", u.cachedTokens);
    } else if (k == "completion_tokens_details") {
      decodeDetail(r, k, "reasoning_tokens", u.reasoningTokens);
    } else {
      r.Skip();
    }
  }
}

void decodeError(JsonReader& r, StreamEvent& ev) {
  if (r.Peek() == Kind::kNull) return r.Skip();
  if (r.Peek() != Kind::kObject) return r.Mismatch("error", "object");
  // hasError is set for any object, so an error without a message still fails the stream, with an
  // empty text after the provider name.
  ev.hasError = true;
  r.BeginObject();
  for (std::string_view k; r.NextMember(k);) {
    if (k == "message") {
      r.Text(k, ev.errorMessage);
    } else {
      r.Skip();
    }
  }
}

// ---- the same decoding through simdjson ----
//
// Each fastX applies one member's value to its record exactly as the decodeX above does, in
// the order of the text (a later null keeps an earlier value); false when the value has a
// kind decodeX refuses (or reads as an integer only by its literal), and the whole payload
// then goes to the reader above.

using simdjson::dom::element;
using Type = simdjson::dom::element_type;

bool fastText(element v, std::string& out) {
  // A null value keeps the earlier value, as the strict path does. Any other non-string kind
  // returns false, sending the payload to the strict reader.
  if (v.type() == Type::NULL_VALUE) return true;
  if (v.type() != Type::STRING) return false;
  out.assign(v.get_string().value_unsafe());
  return true;
}

bool fastInt(element v, int64_t& out) {
  if (v.type() == Type::NULL_VALUE) return true;
  if (v.type() != Type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}

// Applies member(key, value) to each member of an object in order; null is skipped.
template <class Member>
bool fastObject(element v, Member member) {
  if (v.type() == Type::NULL_VALUE) return true;
  if (v.type() != Type::OBJECT) return false;
  simdjson::dom::object obj = v.get_object().value_unsafe();
  for (auto field : obj) {
    if (!member(field.key, field.value)) return false;
  }
  return true;
}

bool fastToolCall(element v, StreamEvent::Call& call) {
  return fastObject(v, [&](std::string_view k, element value) {
    if (k == "index") return fastInt(value, call.index);
    if (k == "id") return fastText(value, call.id);
    if (k != "function") return true;
    return fastObject(value, [&](std::string_view fk, element fv) {
      if (fk == "name") return fastText(fv, call.name);
      // Members other than name and arguments are accepted and ignored.
      return fk != "arguments" || fastText(fv, call.arguments);
    });
  });
}

bool fastToolCalls(element v, std::vector<StreamEvent::Call>& calls) {
  if (v.type() == Type::NULL_VALUE) return true;
  if (v.type() != Type::ARRAY) return false;
  calls.clear();
  simdjson::dom::array list = v.get_array().value_unsafe();
  for (element call : list) {
    // A failure part-way leaves calls partly filled, but fastEvent then drops the whole event and
    // the strict path decodes it afresh.
    if (!fastToolCall(call, calls.emplace_back())) return false;
  }
  return true;
}

bool fastChoice(element v, StreamEvent& ev) {
  return fastObject(v, [&](std::string_view k, element value) {
    if (k == "finish_reason") return fastText(value, ev.finishReason);
    if (k != "delta") return true;
    return fastObject(value, [&](std::string_view dk, element dv) {
      if (dk == "content") return fastText(dv, ev.content);
      if (dk == "reasoning_content") return fastText(dv, ev.reasoningContent);
      if (dk == "reasoning") return fastText(dv, ev.reasoning);
      return dk != "tool_calls" || fastToolCalls(dv, ev.toolCalls);
    });
  });
}

bool fastChoices(element v, StreamEvent& ev) {
  if (v.type() == Type::NULL_VALUE) return true;
  if (v.type() != Type::ARRAY) return false;
  StreamEvent first, rest;
  size_t n = 0;
  simdjson::dom::array list = v.get_array().value_unsafe();
  for (element choice : list) {
    // n is counted before the test, so the first element (n == 1) goes into first and each later
    // one into a freshly reset rest.
    if (n++ > 0) rest = StreamEvent();
    if (!fastChoice(choice, n == 1 ? first : rest)) return false;
  }
  takeFirstChoice(ev, std::move(first), n);
  return true;
}

bool fastDetail(element v, std::string_view key, int64_t& out) {
  return fastObject(
      v, [&](std::string_view k, element value) { return k != key || fastInt(value, out); });
}

bool fastUsage(element v, StreamEvent& ev) {
  // As in decodeUsage, only an object, not null, marks the event as carrying usage.
  if (v.type() == Type::OBJECT) ev.hasUsage = true;
  WireUsage& u = ev.usage;
  return fastObject(v, [&](std::string_view k, element value) {
    if (k == "prompt_tokens") return fastInt(value, u.promptTokens);
    if (k == "completion_tokens") return fastInt(value, u.completionTokens);
    if (k == "total_tokens") return fastInt(value, u.totalTokens);
    if (k == "prompt_cache_hit_tokens") return fastInt(value, u.promptCacheHitTokens);
    if (k == "prompt_cache_miss_tokens") return fastInt(value, u.promptCacheMissTokens);
    if (k == "prompt_tokens_details") return fastDetail(value, "cached_tokens", u.cachedTokens);
    if (k == "completion_tokens_details") {
      return fastDetail(value, "reasoning_tokens", u.reasoningTokens);
    }
    return true;
  });
}

std::optional<StreamEvent> fastEvent(std::string_view payload) {
  base::FastJsonParser parser;
  element doc;
  // A parser that cannot be had and a payload that does not parse both give nullopt. The strict
  // reader then produces the real error.
  if (!parser.get() || parser.get()->parse(payload.data(), payload.size()).get(doc)) {
    return std::nullopt;
  }
  StreamEvent ev;
  // A null top level passes fastObject and leaves an empty event, as the strict path does. Any
  // other non-object kind falls back to the strict reader.
  bool ok = fastObject(doc, [&](std::string_view k, element value) {
    if (k == "choices") return fastChoices(value, ev);
    if (k == "usage") return fastUsage(value, ev);
    if (k != "error") return true;
    if (value.type() == Type::OBJECT) ev.hasError = true;
    return fastObject(value, [&](std::string_view ek, element ev2) {
      return ek != "message" || fastText(ev2, ev.errorMessage);
    });
  });
  if (!ok) return std::nullopt;
  return ev;
}

}  // namespace

std::expected<StreamEvent, Error> decodeStreamEvent(std::string_view payload) {
  // The fast result is used whenever it succeeds, and the strict reader alone decides what counts
  // as an error.
  if (auto ev = fastEvent(payload)) return std::move(*ev);
  return decodeStreamEventStrict(payload);
}

std::expected<StreamEvent, Error> decodeStreamEventStrict(std::string_view payload) {
  JsonReader r(payload);
  StreamEvent ev;
  if (r.Peek() == Kind::kObject) {
    r.BeginObject();
    for (std::string_view k; r.NextMember(k);) {
      if (k == "choices") {
        decodeChoices(r, ev);
      } else if (k == "usage") {
        decodeUsage(r, ev);
      } else if (k == "error") {
        decodeError(r, ev);
      } else {
        r.Skip();
      }
    }
  } else if (r.Peek() == Kind::kNull) {
    r.Skip();
  } else {
    r.Mismatch("", "stream event");
  }
  // End and Err come after the whole value, so a mismatch recorded anywhere in the payload fails
  // the whole event.
  r.End();
  if (Error err = r.Err()) return base::Fail(err);
  return ev;
}

// ---- decoder ------------------------------------------------------------------------------

bool StreamDecoder::put(ChunkSink& sink, Chunk&& chunk) {
  // The type is read before the chunk is moved into the sink.
  ChunkType t = chunk.Type;
  if (!sink.Put(std::move(chunk))) return false;
  // Only content the consumer acts on sets forwarded_. Tool-call completions, errors and done do
  // not. The reader re-sends a dropped request only while this flag is still false.
  if (t == ChunkType::kUsage || t == ChunkType::kReasoning || t == ChunkType::kText ||
      t == ChunkType::kToolCallStart) {
    forwarded_ = true;
  }
  return true;
}

bool StreamDecoder::putText(ChunkSink& sink, ChunkType type, std::string text) {
  // Empty text emits nothing and counts as success.
  if (text.empty()) return true;
  Chunk c;
  c.Type = type;
  c.Text = std::move(text);
  return put(sink, std::move(c));
}

std::expected<StreamDecoder::Step, Error> StreamDecoder::Line(std::string_view line,
                                                              ChunkSink& sink) {
  // Lines without a data payload, such as comments, event names or blank separators, are skipped.
  std::optional<std::string_view> data = SseDataPayload(line);
  if (!data) return Step::kMore;
  std::string_view payload = *data;
  if (payload == "[DONE]") {
    sawDone_ = true;
    return Step::kDone;
  }
  auto ev = decodeStreamEvent(payload);
  if (!ev) return base::Fail(base::Wrap(provider_ + ": decode stream", ev.error()));
  // An error object fails the line before any usage or choice in the same event is emitted.
  if (ev->hasError) return base::Fail(base::NewError(provider_ + ": " + ev->errorMessage));
  // The budget is charged with answerBytes before anything from the event is emitted, and going
  // over it fails the stream.
  if (ev->hasChoice && !budget_.Take(answerBytes(*ev))) return base::Fail(AnswerTooLarge());
  // An empty finish_reason never clears an earlier one. A usage event that arrives after the final
  // choice therefore still carries the last reason seen.
  if (ev->hasChoice && !ev->finishReason.empty()) finishReason_ = ev->finishReason;
  if (ev->hasUsage) {
    Chunk c;
    c.Type = ChunkType::kUsage;
    // Usage is emitted before the same event's delta.
    c.Usage = std::make_shared<Usage>(normaliseUsage(ev->usage, finishReason_));
    if (!put(sink, std::move(c))) return Step::kStopped;
  }
  if (ev->hasChoice && !handleDelta(*ev, sink)) return Step::kStopped;
  return Step::kMore;
}

size_t StreamDecoder::answerBytes(const StreamEvent& ev) {
  size_t n = ev.reasoningContent.size() + ev.reasoning.size() + ev.content.size();
  // Only argument text is charged; tool-call ids and names are not.
  for (const StreamEvent::Call& frag : ev.toolCalls) n += frag.arguments.size();
  return n;
}

bool StreamDecoder::handleDelta(const StreamEvent& ev, ChunkSink& sink) {
  // reasoning_content takes precedence, and reasoning is used only when reasoning_content is
  // empty, so at most one of them is emitted.
  const std::string& field = !ev.reasoningContent.empty() ? ev.reasoningContent : ev.reasoning;
  if (!putText(sink, ChunkType::kReasoning, field)) return false;
  if (!ev.content.empty()) {
    ThinkSplitter::Parts parts = splitter_.push(ev.content);
    if (!putText(sink, ChunkType::kReasoning, std::move(parts.reasoning))) return false;
    if (!putText(sink, ChunkType::kText, std::move(parts.text))) return false;
  }
  for (const StreamEvent::Call& frag : ev.toolCalls) {
    // The first fragment with an index creates its entry. Later fragments with the same index fill
    // in a missing id or name and append their arguments.
    ToolCall& call = calls_[frag.index];
    if (!frag.id.empty()) call.ID = frag.id;
    if (!frag.name.empty()) call.Name = frag.name;
    call.Arguments += frag.arguments;
    // A start is announced once per index, at the first fragment by which a name is known. It
    // carries the ID known so far and no arguments.
    if (call.Name.empty() || announced_.contains(frag.index)) continue;
    announced_.insert(frag.index);
    Chunk c;
    c.Type = ChunkType::kToolCallStart;
    c.ToolCall = std::make_shared<ToolCall>(ToolCall{call.ID, call.Name, {}});
    if (!put(sink, std::move(c))) return false;
  }
  return true;
}

bool StreamDecoder::Finish(ChunkSink& sink) {
  ThinkSplitter::Parts rest = splitter_.flush();
  if (!putText(sink, ChunkType::kReasoning, std::move(rest.reasoning))) return false;
  if (!putText(sink, ChunkType::kText, std::move(rest.text))) return false;
  for (auto& [index, call] : calls_) {
    // A call that never got an id is given "call_" plus its index, so index 2 becomes "call_2".
    if (call.ID.empty()) call.ID = fmt::format("call_{}", index);
    Chunk c;
    c.Type = ChunkType::kToolCallComplete;
    c.ToolCall = std::make_shared<ToolCall>(std::move(call));
    if (!put(sink, std::move(c))) return false;
  }
  // The moved-from calls are removed, so nothing of them remains for a later Finish.
  calls_.clear();
  Chunk done;
  done.Type = ChunkType::kDone;
  // The done chunk comes last, and whether the sink took it is the result.
  return put(sink, std::move(done));
}

}  // namespace tarnwick::provider::openai
