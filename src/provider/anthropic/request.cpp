/*
 * Turns a chat Request into the service's messages request body in two stages. buildRequest
 * translates each message into content blocks grouped by side, system blocks and tool
 * declarations, after the transcript passes through SanitizeToolPairing, and then places
 * prompt-cache markers. encodeRequest writes that structure through one JsonWriter in a fixed key
 * order. A raw JSON field that fails to compact aborts the whole body, and the half-written writer
 * is discarded. encodeMessagesRequest chains the two stages.
 */
#include "provider/anthropic/request.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "provider/sanitize.h"
#include "provider/wire_json.h"

namespace tarnwick::provider::anthropic {

namespace {

using base::Error;
using base::Fail;

// Sent as the schema of a tool whose Parameters are empty, so every tool still carries an
// input_schema object.
constexpr std::string_view kEmptySchema = R"({"type":"object","properties":{}})";

/// Appends blocks to the last message when it has the same role, else starts a message:
/// the service wants user and assistant turns to alternate.
void appendToSide(std::vector<WireMessage>& out, std::string_view role,
                  std::vector<ContentBlock> blocks) {
  // Example: a tool result followed by a user text ends up as one user message with two blocks,
  // and an assistant message after them starts a new message.
  if (out.empty() || out.back().role != role) {
    out.push_back(WireMessage{std::string(role), {}});
  }
  auto& content = out.back().content;
  for (ContentBlock& b : blocks) content.push_back(std::move(b));
}

ContentBlock textBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

ContentBlock toolResultBlock(const Message& m, std::string text) {
  ContentBlock b;
  b.type = "tool_result";
  b.toolUseID = m.ToolCallID;
  // An empty result becomes kNoOutput. The tool_use_id is copied as it stands; if it is empty,
  // writeBlock leaves it out.
  b.content = text.empty() ? std::string(kNoOutput) : std::move(text);
  return b;
}

// Reasoning goes back only when signed: the service rejects thinking blocks it cannot verify.
std::vector<ContentBlock> assistantBlocks(const Message& m, std::string text, bool echoThinking) {
  std::vector<ContentBlock> blocks;
  // Both the reasoning text and its signature must be present. Otherwise only the thinking block
  // is dropped, and the text and tool calls after it still go.
  if (echoThinking && !m.ReasoningContent.empty() && !m.ReasoningSignature.empty()) {
    ContentBlock b;
    b.type = "thinking";
    b.thinking = m.ReasoningContent;
    b.signature = m.ReasoningSignature;
    blocks.push_back(std::move(b));
  }
  // Blocks are emitted in this order: thinking, then text, then each tool_use in the order of
  // m.ToolCalls.
  if (!text.empty()) blocks.push_back(textBlock(std::move(text)));
  for (const ToolCall& tc : m.ToolCalls) {
    ContentBlock b;
    b.type = "tool_use";
    b.id = tc.ID;
    b.name = tc.Name;
    // Empty arguments become {} so that the input field is still written; writeBlock skips an
    // empty input.
    b.input = tc.Arguments.empty() ? std::string("{}") : tc.Arguments;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

void translateMessage(MessagesRequest& r, const Message& m, bool echoThinking) {
  std::string text = ContentString(m.Content);  // image parts are not sent to this service
  // A user message without text adds nothing, and neither does an assistant message with no signed
  // reasoning, text or calls. A role other than these four is dropped.
  if (m.Role == kRoleTool) {
    appendToSide(r.messages, kRoleUser, {toolResultBlock(m, std::move(text))});
  } else if (m.Role == kRoleUser) {
    if (!text.empty()) appendToSide(r.messages, kRoleUser, {textBlock(std::move(text))});
  } else if (m.Role == kRoleSystem) {
    // System messages from anywhere in the transcript are pulled out of the turn sequence and kept
    // in their original order.
    if (!text.empty()) r.system.push_back(SystemBlock{std::move(text)});
  } else if (m.Role == kRoleAssistant) {
    auto blocks = assistantBlocks(m, std::move(text), echoThinking);
    if (!blocks.empty()) appendToSide(r.messages, kRoleAssistant, std::move(blocks));
  }
}

// One marker on the stable front (system text, else the tool list) and one on the newest
// block, so that the service caches the whole prefix of the next request.
void placeCacheMarkers(MessagesRequest& r) {
  // Only one front marker is placed: with both system text and tools, only the last system block
  // is marked and the tools stay unmarked.
  if (!r.system.empty()) {
    r.system.back().cacheControl = true;
  } else if (!r.tools.empty()) {
    r.tools.back().cacheControl = true;
  }
  if (!r.messages.empty() && !r.messages.back().content.empty()) {
    r.messages.back().content.back().cacheControl = true;
  }
}

void writeCacheControl(base::JsonWriter& w, bool on) {
  if (!on) return;
  // Writes "cache_control":{"type":"ephemeral"}; callers invoke it as the last member of the
  // enclosing object.
  w.Key("cache_control").BeginObject().Key("type").String("ephemeral").EndObject();
}

void writeOptionalString(base::JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

base::Status writeRaw(base::JsonWriter& w, std::string_view key, const std::string& raw,
                      std::string_view what) {
  // Raw JSON is compacted before it is spliced in, so invalid input fails here. The error is
  // wrapped with what, naming the field, for example the tool call input with its GoQuote'd id.
  auto compact = CompactRawJson(raw);
  if (!compact) return Fail(base::Wrap(what, compact.error()));
  w.Key(key).Raw(*compact);
  return {};
}

base::Status writeBlock(base::JsonWriter& w, const ContentBlock& b) {
  // Every field but type is omitted when empty, so one struct serves all four block types.
  w.BeginObject().Key("type").String(b.type);
  writeOptionalString(w, "text", b.text);
  writeOptionalString(w, "thinking", b.thinking);
  writeOptionalString(w, "signature", b.signature);
  writeOptionalString(w, "id", b.id);
  writeOptionalString(w, "name", b.name);
  if (!b.input.empty()) {
    // On failure the writer is left inside an open object; encodeRequest then returns the error
    // and drops the writer.
    auto ok = writeRaw(w, "input", b.input, fmt::format("tool call {} input", base::GoQuote(b.id)));
    if (!ok) return ok;
  }
  writeOptionalString(w, "tool_use_id", b.toolUseID);
  writeOptionalString(w, "content", b.content);
  writeCacheControl(w, b.cacheControl);
  w.EndObject();
  return {};
}

base::Status writeMessages(base::JsonWriter& w, const std::vector<WireMessage>& messages) {
  w.Key("messages");
  // An empty transcript is written as "messages":null rather than as an empty array.
  if (messages.empty()) {
    w.Null();
    return {};
  }
  w.BeginArray();
  for (const WireMessage& m : messages) {
    w.BeginObject().Key("role").String(m.role).Key("content").BeginArray();
    for (const ContentBlock& b : m.content) {
      if (auto ok = writeBlock(w, b); !ok) return ok;
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  return {};
}

void writeSystem(base::JsonWriter& w, const std::vector<SystemBlock>& system) {
  // The system key is left out entirely when there is no system text.
  if (system.empty()) return;
  w.Key("system").BeginArray();
  for (const SystemBlock& s : system) {
    w.BeginObject().Key("type").String("text").Key("text").String(s.text);
    writeCacheControl(w, s.cacheControl);
    w.EndObject();
  }
  w.EndArray();
}

base::Status writeTools(base::JsonWriter& w, const std::vector<WireTool>& tools) {
  if (tools.empty()) return {};
  w.Key("tools").BeginArray();
  for (const WireTool& t : tools) {
    w.BeginObject().Key("name").String(t.name);
    writeOptionalString(w, "description", t.description);
    auto ok = writeRaw(w, "input_schema", t.inputSchema,
                       fmt::format("tool {} input_schema", base::GoQuote(t.name)));
    if (!ok) return ok;
    writeCacheControl(w, t.cacheControl);
    w.EndObject();
  }
  w.EndArray();
  return {};
}

void writeThinking(base::JsonWriter& w, const MessagesRequest& r) {
  // Nothing is written unless adaptive thinking is on. The effort goes into a separate top-level
  // output_config object and is skipped when empty.
  if (!r.adaptiveThinking) return;
  w.Key("thinking").BeginObject().Key("type").String("adaptive");
  w.Key("display").String("summarized").EndObject();
  if (!r.effort.empty()) {
    w.Key("output_config").BeginObject().Key("effort").String(r.effort).EndObject();
  }
}

}  // namespace

MessagesRequest buildRequest(const RequestSettings& settings, const Request& req) {
  MessagesRequest r;
  r.model = settings.model;
  // Zero or a negative MaxTokens falls back to kDefaultMaxTokens.
  r.maxTokens = req.MaxTokens > 0 ? req.MaxTokens : kDefaultMaxTokens;
  // Any non-empty thinking setting echoes signed reasoning back; only "adaptive" also turns on the
  // thinking config below.
  bool echoThinking = !settings.thinking.empty();
  for (const Message& m : SanitizeToolPairing(req.Messages)) translateMessage(r, m, echoThinking);
  for (const ToolSchema& t : req.Tools) {
    r.tools.push_back(WireTool{t.Name, t.Description,
                               t.Parameters.empty() ? std::string(kEmptySchema) : t.Parameters});
  }
  // Must run after the tools are pushed, so that with no system text the last tool receives the
  // front marker.
  placeCacheMarkers(r);
  // Only the exact value switches adaptive thinking on. The temperature is never sent:
  // sampling is left to the service's defaults.
  r.adaptiveThinking = settings.thinking == "adaptive";
  // Without adaptive thinking the effort stays empty, so it cannot be sent on its own.
  if (r.adaptiveThinking) r.effort = settings.effort;
  return r;
}

std::expected<std::string, Error> encodeRequest(const MessagesRequest& r) {
  // HTML-safe escaping is applied to every string in the body.
  base::JsonWriter w(/*htmlSafe=*/true);
  w.BeginObject().Key("model").String(r.model);
  w.Key("max_tokens").Int(r.maxTokens);
  writeSystem(w, r.system);
  if (auto ok = writeMessages(w, r.messages); !ok) return Fail(ok.error());
  if (auto ok = writeTools(w, r.tools); !ok) return Fail(ok.error());
  writeThinking(w, r);
  // The request always asks for a streamed answer; the decoder in the stream code reads it.
  w.Key("stream").Bool(true);
  w.EndObject();
  std::string body = w.Take();
  // The body always ends with a single newline after the JSON object.
  body += '\n';
  return body;
}

std::expected<std::string, Error> encodeMessagesRequest(const RequestSettings& settings,
                                                        const Request& req) {
  return encodeRequest(buildRequest(settings, req));
}

}  // namespace tarnwick::provider::anthropic
