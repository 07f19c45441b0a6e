/*
 * Decodes the service's server-sent event stream into Chunks. Each data line becomes a
 * StreamEvent, read first by a simdjson fast path and, when that path declines, by the
 * nlohmann-based strict decoder. StreamDecoder acts on the event type: it forwards text, reasoning
 * and signature deltas at once, assembles tool calls per block index from start, input fragments
 * and stop, and accumulates usage and the stop reason. Finish, called once the body ends, puts
 * either an error or a usage chunk followed by a done chunk. readStream drives the decoder from
 * the HTTP body under an idle watchdog.
 */
#include "provider/anthropic/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_fast.h"
#include "provider/provider.h"
#include "provider/stream_reader.h"
#include "provider/wire_json.h"

namespace tarnwick::provider::anthropic {

namespace {

using base::Error;
using base::Fail;
using nlohmann::json;

// Type errors recorded by JsonFields are checked once, through f.ok() in decodeStreamEventStrict,
// after every field has been read.
void readUsage(JsonFields& f, const json& u, WireUsage& out) {
  f.Integer(u, "input_tokens", out.inputTokens);
  f.Integer(u, "output_tokens", out.outputTokens);
  f.Integer(u, "cache_creation_input_tokens", out.cacheCreationInputTokens);
  f.Integer(u, "cache_read_input_tokens", out.cacheReadInputTokens);
}

// Each has-flag is set only when its member is an object, the same rule fastUsage and fastTexts
// apply, so both decoders fill the same fields.
void readObjects(JsonFields& f, const json& doc, StreamEvent& ev) {
  if (const json* m = f.Object(doc, "message")) {
    if (const json* u = f.Object(*m, "usage")) {
      ev.hasMessageUsage = true;
      readUsage(f, *u, ev.messageUsage);
    }
  }
  if (const json* b = f.Object(doc, "content_block")) {
    ev.hasContentBlock = true;
    f.Text(*b, "type", ev.blockType);
    f.Text(*b, "id", ev.blockID);
    f.Text(*b, "name", ev.blockName);
  }
  if (const json* d = f.Object(doc, "delta")) {
    ev.hasDelta = true;
    f.Text(*d, "type", ev.deltaType);
    f.Text(*d, "text", ev.text);
    f.Text(*d, "thinking", ev.thinking);
    f.Text(*d, "signature", ev.signature);
    f.Text(*d, "partial_json", ev.partialJSON);
    f.Text(*d, "stop_reason", ev.stopReason);
  }
  if (const json* u = f.Object(doc, "usage")) {
    ev.hasUsage = true;
    readUsage(f, *u, ev.usage);
  }
  if (const json* e = f.Object(doc, "error")) {
    ev.hasError = true;
    f.Text(*e, "type", ev.errorType);
    f.Text(*e, "message", ev.errorMessage);
  }
}

Chunk textChunk(ChunkType type, std::string text) {
  Chunk c;
  c.Type = type;
  c.Text = std::move(text);
  return c;
}

Chunk toolChunk(ChunkType type, ToolCall call) {
  Chunk c;
  c.Type = type;
  c.ToolCall = std::make_shared<ToolCall>(std::move(call));
  return c;
}

using Fast = std::optional<simdjson::dom::element>;

// Reads usage counts; false when one is not an integer.
bool fastUsage(const Fast& v, bool& has, WireUsage& out) {
  // An absent member succeeds and leaves has unset. A present member that is not an object returns
  // false, which sends the whole payload to the strict decoder. m[i] lines up with the i-th key.
  if (base::AbsentMember(v)) return true;
  if (v->type() != simdjson::dom::element_type::OBJECT) return false;
  has = true;
  auto m = base::LastMembers(
      v->get_object().value_unsafe(),
      std::array<std::string_view, 4>{"input_tokens", "output_tokens",
                                      "cache_creation_input_tokens", "cache_read_input_tokens"});
  return base::IntMember(m[0], out.inputTokens) && base::IntMember(m[1], out.outputTokens) &&
         base::IntMember(m[2], out.cacheCreationInputTokens) &&
         base::IntMember(m[3], out.cacheReadInputTokens);
}

// Reads the text members of an object member into outs; false on a member of another kind.
template <size_t N>
bool fastTexts(const Fast& v, bool& has, const std::array<std::string_view, N>& keys,
               const std::array<std::string*, N>& outs) {
  if (base::AbsentMember(v)) return true;
  if (v->type() != simdjson::dom::element_type::OBJECT) return false;
  has = true;
  auto m = base::LastMembers(v->get_object().value_unsafe(), keys);
  for (size_t i = 0; i < N; ++i) {
    std::string_view text;
    // A member of another kind at any position rejects the fast path. The text is copied because
    // the views point into the local parser's buffer.
    if (!base::TextMember(m[i], text)) return false;
    *outs[i] = std::string(text);
  }
  return true;
}

// The event read with simdjson when the payload is valid and every member read has the
// kind the typed decoder wants; nullopt leaves the payload to the typed decoder, whose
// result and error text stand.
std::optional<StreamEvent> fastStreamEvent(std::string_view payload) {
  base::FastJsonParser parser;
  simdjson::dom::element doc;
  // Without a parser, or on a parse failure, nullopt is returned so that the strict decoder
  // produces the error text.
  if (!parser.get() || parser.get()->parse(payload.data(), payload.size()).get(doc)) {
    return std::nullopt;
  }
  StreamEvent ev;
  // A JSON null payload yields an empty event whose empty type handle ignores.
  if (doc.type() == simdjson::dom::element_type::NULL_VALUE) return ev;
  if (doc.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  auto m =
      base::LastMembers(doc.get_object().value_unsafe(),
                        std::array<std::string_view, 7>{"type", "index", "message", "content_block",
                                                        "delta", "usage", "error"});
  std::string_view type;
  // If type is not text or index is not an integer, the payload is deferred to the strict decoder
  // rather than failing here.
  if (!base::TextMember(m[0], type) || !base::IntMember(m[1], ev.index)) return std::nullopt;
  ev.type = std::string(type);
  if (!base::AbsentMember(m[2])) {
    if (m[2]->type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    // Only usage is read from message; its other members are ignored.
    auto usage = base::LastMembers(m[2]->get_object().value_unsafe(),
                                   std::array<std::string_view, 1>{"usage"});
    if (!fastUsage(usage[0], ev.hasMessageUsage, ev.messageUsage)) return std::nullopt;
  }
  bool ok =
      fastTexts(m[3], ev.hasContentBlock, std::array<std::string_view, 3>{"type", "id", "name"},
                std::array<std::string*, 3>{&ev.blockType, &ev.blockID, &ev.blockName}) &&
      fastTexts(m[4], ev.hasDelta,
                std::array<std::string_view, 6>{"type", "text", "thinking", "signature",
                                                "partial_json", "stop_reason"},
                std::array<std::string*, 6>{&ev.deltaType, &ev.text, &ev.thinking, &ev.signature,
                                            &ev.partialJSON, &ev.stopReason}) &&
      fastUsage(m[5], ev.hasUsage, ev.usage) &&
      fastTexts(m[6], ev.hasError, std::array<std::string_view, 2>{"type", "message"},
                std::array<std::string*, 2>{&ev.errorType, &ev.errorMessage});
  if (!ok) return std::nullopt;
  return ev;
}

}  // namespace

std::string mapStopReason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  return std::string(reason);
}

std::expected<StreamEvent, Error> decodeStreamEvent(std::string_view payload) {
  // When the fast path declines, both the result and the error come from the strict decoder.
  if (auto ev = fastStreamEvent(payload)) return std::move(*ev);
  return decodeStreamEventStrict(payload);
}

std::expected<StreamEvent, Error> decodeStreamEventStrict(std::string_view payload) {
  auto doc = base::ParseJson(payload);
  if (!doc) return Fail(doc.error());
  StreamEvent ev;
  if (doc->is_null()) return ev;
  if (!doc->is_object()) {
    // The error text names the JSON kind found, for example "json: cannot unmarshal array into a
    // stream event".
    const char* got = doc->is_number() ? "number" : doc->type_name();
    return Fail(base::NewError(fmt::format("json: cannot unmarshal {} into a stream event", got)));
  }
  JsonFields f;
  f.Text(*doc, "type", ev.type);
  f.Integer(*doc, "index", ev.index);
  readObjects(f, *doc, ev);
  if (!f.ok()) return Fail(f.err());
  return ev;
}

StreamDecoder::StreamDecoder(std::string providerName, ChunkSink sink)
    : name_(std::move(providerName)), sink_(std::move(sink)) {}

bool StreamDecoder::Line(std::string_view line) {
  std::optional<std::string_view> payload = SseDataPayload(line);
  // Lines for which SseDataPayload gives no payload, and empty payloads, are skipped and keep the
  // stream going.
  if (!payload || payload->empty()) return true;
  auto ev = decodeStreamEvent(*payload);
  // A payload that cannot be decoded ends the stream with an error chunk naming the provider.
  if (!ev) return putError(base::Wrap(name_ + ": decode stream", ev.error()));
  return handle(*ev);
}

bool StreamDecoder::handle(StreamEvent& ev) {
  if (ev.type == "error") {
    // An error event ends the stream; an empty message is replaced by "stream error".
    std::string msg = ev.errorMessage.empty() ? std::string("stream error") : ev.errorMessage;
    return putError(base::NewError(fmt::format("{}: {}", name_, msg)));
  }
  if (ev.type == "message_start") {
    // Each event overwrites the counts it carries, so the last one wins. Input and cache counts
    // come only from message_start, and output counts only from message_delta.
    if (ev.hasMessageUsage) {
      inputTokens_ = ev.messageUsage.inputTokens;
      cacheCreationTokens_ = ev.messageUsage.cacheCreationInputTokens;
      cacheReadTokens_ = ev.messageUsage.cacheReadInputTokens;
      usageSeen_ = true;
    }
  } else if (ev.type == "message_delta") {
    // The stop reason is replaced only by a non-empty value, so a later delta without a reason
    // keeps the earlier one.
    if (ev.hasDelta && !ev.stopReason.empty()) stopReason_ = std::move(ev.stopReason);
    if (ev.hasUsage) {
      outputTokens_ = ev.usage.outputTokens;
      usageSeen_ = true;
    }
  } else if (ev.type == "content_block_start") {
    return handleBlockStart(ev);
  } else if (ev.type == "content_block_delta") {
    return handleBlockDelta(ev);
  } else if (ev.type == "content_block_stop") {
    return handleBlockStop(ev);
  } else if (ev.type == "message_stop") {
    messageStopSeen_ = true;
  }
  return true;  // "ping" and unknown events carry nothing
}

bool StreamDecoder::handleBlockStart(const StreamEvent& ev) {
  // Only tool_use blocks are tracked. Text and thinking deltas are forwarded whether or not a
  // start was seen for their block.
  if (!ev.hasContentBlock || ev.blockType != "tool_use") return true;
  ToolCall call{ev.blockID, ev.blockName, {}};
  // A second start at the same index replaces the open call and drops the arguments collected so
  // far.
  if (OpenCall* open = findCall(ev.index)) {
    open->call = call;
  } else {
    calls_.push_back(OpenCall{ev.index, call});
  }
  // The start chunk carries the id and name with empty Arguments; the complete chunk later carries
  // the full arguments.
  return put(toolChunk(ChunkType::kToolCallStart, std::move(call)));
}

bool StreamDecoder::handleBlockDelta(StreamEvent& ev) {
  if (!ev.hasDelta) return true;
  // The budget counts the bytes of text, thinking and partial JSON together, including fragments
  // for indexes with no open call. Going over puts AnswerTooLarge and ends the stream.
  if (!budget_.Take(ev.text.size() + ev.thinking.size() + ev.partialJSON.size())) {
    return putError(AnswerTooLarge());
  }
  const std::string& type = ev.deltaType;
  if (type == "text_delta") {
    if (!ev.text.empty()) return put(textChunk(ChunkType::kText, std::move(ev.text)));
  } else if (type == "thinking_delta") {
    if (!ev.thinking.empty()) return put(textChunk(ChunkType::kReasoning, std::move(ev.thinking)));
  } else if (type == "signature_delta") {
    // A signature arrives as a reasoning chunk with empty text and Signature set.
    if (!ev.signature.empty()) {
      Chunk c;
      c.Type = ChunkType::kReasoning;
      c.Signature = std::move(ev.signature);
      return put(std::move(c));
    }
  } else if (type == "input_json_delta") {
    // Fragments are concatenated raw, without parsing. Fragments for an index with no open call
    // are dropped.
    if (OpenCall* open = findCall(ev.index)) open->call.Arguments += ev.partialJSON;
  }
  return true;
}

bool StreamDecoder::handleBlockStop(const StreamEvent& ev) {
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [&](const OpenCall& c) { return c.index == ev.index; });
  // The stop of a block that is not an open tool call is ignored.
  if (it == calls_.end()) return true;
  ToolCall call = std::move(it->call);
  // Removing the call here is what lets complete() find calls_ empty.
  calls_.erase(it);
  return put(toolChunk(ChunkType::kToolCallComplete, std::move(call)));
}

StreamDecoder::OpenCall* StreamDecoder::findCall(int64_t index) {
  for (OpenCall& c : calls_) {
    if (c.index == index) return &c;
  }
  return nullptr;
}

// The service ends every answer with a stop reason and "message_stop", and closes every
// tool block before them. A body that ends without either marker, or with a tool call
// still open, was cut short (a gateway or proxy closing the response early) and must not
// pass for a whole answer.
bool StreamDecoder::complete() const {
  // Example: stop reason "tool_use" with no message_stop and no open calls counts as complete;
  // message_stop with one call still open does not.
  return (messageStopSeen_ || !stopReason_.empty()) && calls_.empty();
}

Usage StreamDecoder::usage() const {
  Usage u;
  // Example: input 10, cache creation 200, cache read 5000, output 50 gives Prompt 5210, CacheHit
  // 5000, CacheMiss 210 and Total 5260.
  u.PromptTokens = inputTokens_ + cacheCreationTokens_ + cacheReadTokens_;
  u.CompletionTokens = outputTokens_;
  u.TotalTokens = u.PromptTokens + outputTokens_;
  u.CacheHitTokens = cacheReadTokens_;
  u.CacheMissTokens = inputTokens_ + cacheCreationTokens_;
  u.FinishReason = mapStopReason(stopReason_);
  return u;
}

void StreamDecoder::Finish(const Error& readErr, bool stalled,
                           std::chrono::milliseconds idleLimit) {
  // Precedence: a stall wins over a read error, and a read error wins over an incomplete stream.
  // Each of these puts only an error chunk.
  if (stalled) {
    putError(StalledError(name_, EffectiveIdleTimeout(idleLimit)));
    return;
  }
  if (readErr) {
    putError(ReadStreamError(name_, readErr));
    return;
  }
  if (!complete()) {
    // Like a dropped connection: once part of the answer is out, the turn loop may ask the
    // model to continue it.
    Error cut = base::Wrap(name_ + ": stream ended before completion", base::ErrUnexpectedEOF());
    // When nothing was forwarded yet, the plain cut error is put instead.
    putError(forwarded_ ? base::MakeError<StreamInterruptedError>(cut) : cut);
    return;
  }
  // The usage chunk is sent only if some event carried usage. If the sink refuses it, no done
  // chunk follows.
  if (usageSeen_) {
    Chunk c;
    c.Type = ChunkType::kUsage;
    c.Usage = std::make_shared<Usage>(usage());
    if (!put(std::move(c))) return;
  }
  Chunk done;
  done.Type = ChunkType::kDone;
  put(std::move(done));
}

bool StreamDecoder::put(Chunk c) {
  // Set before the sink is called, so it is true even when the sink refuses the chunk.
  forwarded_ = true;
  return sink_(std::move(c));
}

bool StreamDecoder::putError(Error err) {
  Chunk c;
  c.Type = ChunkType::kError;
  c.Err = std::move(err);
  // The sink's answer is ignored; returning false always tells the caller the stream is over.
  sink_(std::move(c));
  return false;
}

void readStream(const base::Context& ctx, std::string providerName,
                std::shared_ptr<platform::HttpResponse> body, base::Channel<Chunk> ch,
                std::chrono::milliseconds idleLimit) {
  // The limit is computed once and shared by the watchdog and Finish, so the stall message names
  // the timeout actually used.
  std::chrono::milliseconds limit = EffectiveIdleTimeout(idleLimit);
  StreamDecoder dec(std::move(providerName),
                    [&](Chunk c) { return ch.Send(ctx, std::move(c)).has_value(); });
  IdleWatchdog dog(*body, limit);
  Error readErr;
  bool over = false;
  while (!over) {
    auto line = body->ReadLine(kMaxStreamLine);
    if (!line) {
      // Every read failure ends the loop, including the normal end of the body.
      readErr = line.error();
      break;
    }
    // Each line read counts as activity for the watchdog.
    dog.Activity();
    // over becomes true once Line returns false. At that point the decoder has already put an
    // error chunk or the sink refused a chunk.
    over = !dec.Line(*line);
  }
  // Finish runs only when the decoder did not end the stream itself. ErrEOF is passed as an empty
  // error, meaning a clean end.
  if (!over) dec.Finish(readErr == base::ErrEOF() ? Error() : readErr, dog.Stalled(), limit);
  dog.Stop();
  ch.Close();
  body->Close();
}

}  // namespace tarnwick::provider::anthropic
