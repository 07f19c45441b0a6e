/*
 * Serializes protocol structs into JSON text through JsonWriter, whose chained Key and value calls
 * must open and close objects and arrays in matching order. Each public Encode builds one whole
 * document. The internal write overloads emit nested objects, so encodeWith and the std::visit
 * over a session update pick the right one by type. Optional strings and raw JSON are left out
 * when empty, while required keys are always written. Enum values are mapped to their wire names
 * here as well.
 */
#include "acp/protocol.h"
#include "base/json.h"
#include "base/json_raw.h"

namespace tarnwick::acp {

namespace {

using base::JsonWriter;

void optString(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}

void optRaw(JsonWriter& w, std::string_view key, std::string_view raw) {
  // The raw text goes through base::CompactRawJson and is inserted as a JSON value rather than as
  // a quoted string.
  if (!raw.empty()) w.Key(key).Raw(base::CompactRawJson(raw));
}

void write(JsonWriter& w, const ContentBlock& b) {
  w.BeginObject().Key("type").String(b.type);
  // A text block without its text is not a block editors accept, even when it is empty.
  if (b.type == "text") {
    w.Key("text").String(b.text);
  } else {
    optString(w, "text", b.text);
  }
  // Once a resource is present its uri is always written, even when empty; its mimeType and text
  // are written only when set.
  if (b.resource) {
    w.Key("resource").BeginObject().Key("uri").String(b.resource->uri);
    optString(w, "mimeType", b.resource->mimeType);
    optString(w, "text", b.resource->text);
    w.EndObject();
  }
  optString(w, "mimeType", b.mimeType);
  optString(w, "data", b.data);
  w.EndObject();
}

void write(JsonWriter& w, const MessageChunk& m) {
  // The update tag comes from the chunk itself, so the caller decides which kind of message chunk
  // this is.
  w.BeginObject().Key("sessionUpdate").String(m.sessionUpdate).Key("content");
  write(w, m.content);
  w.EndObject();
}

void write(JsonWriter& w, const ToolCall& t) {
  // The tag is fixed here, unlike MessageChunk whose tag the caller sets.
  w.BeginObject().Key("sessionUpdate").String("tool_call").Key("toolCallId").String(t.toolCallId);
  optString(w, "title", t.title);
  optString(w, "kind", t.kind);
  optString(w, "status", t.status);
  optRaw(w, "rawInput", t.rawInput);
  w.EndObject();
}

void write(JsonWriter& w, const ToolCallUpdate& t) {
  w.BeginObject().Key("sessionUpdate").String("tool_call_update");
  w.Key("toolCallId").String(t.toolCallId);
  optString(w, "status", t.status);
  // The content key is omitted when there is no content. Each item is wrapped as
  // {"type":"content","content":<block>}.
  if (!t.content.empty()) {
    w.Key("content").BeginArray();
    for (const ToolContent& c : t.content) {
      w.BeginObject().Key("type").String("content").Key("content");
      write(w, c.content);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void write(JsonWriter& w, const SessionInfo& s) {
  w.BeginObject().Key("sessionId").String(s.sessionId).Key("cwd").String(s.cwd);
  optString(w, "title", s.title);
  optString(w, "updatedAt", s.updatedAt);
  // _meta is written only as a non-empty object; acpSession::info passes null when the history is
  // empty.
  if (s.meta.is_object() && !s.meta.empty()) w.Key("_meta").Value(s.meta);
  w.EndObject();
}

// Picks the write overload for T at compile time and returns the finished text.
template <class T>
std::string encodeWith(const T& v) {
  JsonWriter w;
  write(w, v);
  return w.Take();
}

}  // namespace

std::string_view StopReasonText(StopReason r) {
  switch (r) {
    case StopReason::kEndTurn:
      return "end_turn";
    case StopReason::kMaxTokens:
      return "max_tokens";
    case StopReason::kMaxTurnRequests:
      return "max_turn_requests";
    case StopReason::kRefusal:
      return "refusal";
    case StopReason::kCancelled:
      return "cancelled";
  }
  // A value that matches no case falls back to "end_turn".
  return "end_turn";
}

std::string_view PermissionOptionKindText(PermissionOptionKind k) {
  switch (k) {
    case PermissionOptionKind::kAllowOnce:
      return "allow_once";
    case PermissionOptionKind::kAllowAlways:
      return "allow_always";
    case PermissionOptionKind::kRejectOnce:
      return "reject_once";
    case PermissionOptionKind::kRejectAlways:
      return "reject_always";
  }
  // A value that matches no case falls back to "reject_once".
  return "reject_once";
}

// Only the agent name and version are set; every capability keeps the InitializeResult default.
InitializeResult NewInitializeResult(std::string name, std::string version) {
  InitializeResult r;
  r.agentInfo.name = std::move(name);
  r.agentInfo.version = std::move(version);
  return r;
}

ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

std::string Encode(const InitializeResult& v) {
  const AgentCapabilities& c = v.agentCapabilities;
  JsonWriter w;
  w.BeginObject().Key("protocolVersion").Int(v.protocolVersion);
  w.Key("agentCapabilities").BeginObject().Key("loadSession").Bool(c.loadSession);
  w.Key("sessionCapabilities").BeginObject();
  // Session capabilities are sent as empty objects, and only when enabled; an off capability is
  // omitted. The prompt and MCP capabilities below are always sent as booleans. The field del goes
  // out under the key "delete".
  const std::pair<const char*, bool> offered[] = {{"list", c.sessionCapabilities.list},
                                                  {"resume", c.sessionCapabilities.resume},
                                                  {"close", c.sessionCapabilities.close},
                                                  {"delete", c.sessionCapabilities.del}};
  for (const auto& [key, on] : offered) {
    if (on) w.Key(key).BeginObject().EndObject();
  }
  w.EndObject();
  w.Key("promptCapabilities").BeginObject().Key("image").Bool(c.promptCapabilities.image);
  w.Key("audio").Bool(c.promptCapabilities.audio);
  w.Key("embeddedContext").Bool(c.promptCapabilities.embeddedContext).EndObject();
  w.Key("mcpCapabilities").BeginObject().Key("http").Bool(c.mcpCapabilities.http);
  w.Key("sse").Bool(c.mcpCapabilities.sse).EndObject();
  w.EndObject();
  w.Key("agentInfo").BeginObject().Key("name").String(v.agentInfo.name);
  optString(w, "title", v.agentInfo.title);
  optString(w, "version", v.agentInfo.version);
  w.EndObject();
  // The auth method list is always sent as an empty array.
  w.Key("authMethods").BeginArray().EndArray();
  w.EndObject();
  return w.Take();
}

std::string Encode(const SessionNewResult& v) {
  return JsonWriter().BeginObject().Key("sessionId").String(v.sessionId).EndObject().Take();
}

std::string Encode(const SessionPromptResult& v) {
  JsonWriter w;
  w.BeginObject().Key("stopReason").String(StopReasonText(v.stopReason));
  // transcriptPath is omitted when empty, which is the case for sessions without a log.
  optString(w, "transcriptPath", v.transcriptPath);
  w.EndObject();
  return w.Take();
}

std::string Encode(const SessionListResult& v) {
  JsonWriter w;
  w.BeginObject().Key("sessions").BeginArray();
  // sessions is always written, as [] when there are none; nextCursor below is omitted when empty.
  for (const SessionInfo& s : v.sessions) write(w, s);
  w.EndArray();
  optString(w, "nextCursor", v.nextCursor);
  w.EndObject();
  return w.Take();
}

std::string Encode(const SessionInfo& v) { return encodeWith(v); }

std::string Encode(const ContentBlock& v) { return encodeWith(v); }

std::string Encode(const SessionUpdateParams& v) {
  JsonWriter w;
  w.BeginObject().Key("sessionId").String(v.sessionId).Key("update");
  std::visit([&](const auto& u) { write(w, u); }, v.update);
  w.EndObject();
  return w.Take();
}

std::string Encode(const PermissionRequestParams& v) {
  const PermissionToolCall& t = v.toolCall;
  JsonWriter w;
  w.BeginObject().Key("sessionId").String(v.sessionId);
  w.Key("toolCall").BeginObject().Key("toolCallId").String(t.toolCallId);
  optString(w, "title", t.title);
  optString(w, "kind", t.kind);
  optString(w, "status", t.status);
  optRaw(w, "rawInput", t.rawInput);
  w.EndObject();
  w.Key("options").BeginArray();
  for (const PermissionOption& o : v.options) {
    w.BeginObject().Key("optionId").String(o.optionId).Key("name").String(o.name);
    w.Key("kind").String(PermissionOptionKindText(o.kind)).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// A fixed empty object, the result of load, resume and close.
std::string EncodeEmpty() { return "{}"; }

}  // namespace tarnwick::acp
