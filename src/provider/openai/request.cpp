/*
 * Turns configured reasoning settings into a ReasoningMode and serialises a Request into the
 * streaming chat-completions body. settleReasoning normalises protocol and effort, sets the zelk
 * and miniMax flags from the protocol or from the base URL and model, and passes the effort to
 * effortForMode to be checked or mapped. encodeChatRequest then writes model, sanitised messages,
 * tools, stream options, sampling fields and the mode's reasoning fields in a fixed order. Effort
 * errors quote the provider name through effortError.
 */
#include "provider/openai/request.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "provider/openai/openai.h"
#include "provider/sanitize.h"
#include "provider/wire_json.h"

namespace tarnwick::provider::openai {

namespace {

using base::Error;
using base::Fail;

Error effortError(std::string_view name, std::string_view tail) {
  return base::NewError(fmt::format("openai: provider {}{}", base::GoQuote(name), tail));
}

std::expected<std::string, Error> effortForMode(std::string_view name, const ReasoningMode& mode,
                                                const std::string& effort) {
  // The zelk branch is checked first, so it wins when both flags are set. Empty or "off" become
  // "high", so "off" never turns thinking off here, and "low" or "medium" are errors.
  if (mode.zelk) {
    if (effort.empty() || effort == "off") return std::string("high");
    if (effort == "high" || effort == "max") return effort;
    return Fail(effortError(name, " uses Zelk thinking; effort must be high or max"));
  }
  // Only empty, "adaptive" or "disabled" are accepted, and they pass through unchanged for the
  // thinking type.
  if (mode.miniMax) {
    if (effort.empty() || effort == "adaptive" || effort == "disabled") return effort;
    return Fail(effortError(name, " uses MiniMax thinking; effort must be adaptive or disabled"));
  }
  // Plain vocabulary: "max" is lowered to "high", while "off", "adaptive" and anything else are
  // rejected.
  if (effort.empty() || effort == "low" || effort == "medium" || effort == "high") return effort;
  if (effort == "max") return std::string("high");
  return Fail(effortError(name, ": effort must be low, medium, or high"));
}

void writeToolCalls(base::JsonWriter& w, const std::vector<ToolCall>& calls) {
  w.Key("tool_calls").BeginArray();
  for (const ToolCall& tc : calls) {
    w.BeginObject().Key("index").Int(0);
    // An empty ID, name or arguments string is left out rather than written as an empty string.
    if (!tc.ID.empty()) w.Key("id").String(tc.ID);
    w.Key("type").String("function");
    w.Key("function").BeginObject();
    if (!tc.Name.empty()) w.Key("name").String(tc.Name);
    if (!tc.Arguments.empty()) w.Key("arguments").String(tc.Arguments);
    w.EndObject().EndObject();
  }
  w.EndArray();
}

void writeMessage(base::JsonWriter& w, const Message& m, const ReasoningMode& mode) {
  bool assistantCalls = m.Role == kRoleAssistant && !m.ToolCalls.empty();
  w.BeginObject().Key("role").String(m.Role);
  w.Key("content");
  // An assistant message with tool calls and an empty content string gets "content": null. Every
  // other message gets its marshalled content.
  if (assistantCalls && ContentString(m.Content).empty()) {
    w.Null();
  } else {
    w.Raw(MarshalContent(m.Content));
  }
  // Thinking models of the gateway need their reasoning back next to the calls it led to.
  if (mode.zelk && assistantCalls && !m.ReasoningContent.empty()) {
    w.Key("reasoning_content").String(m.ReasoningContent);
  }
  if (!m.ToolCalls.empty()) writeToolCalls(w, m.ToolCalls);
  if (!m.ToolCallID.empty()) w.Key("tool_call_id").String(m.ToolCallID);
  if (!m.Name.empty()) w.Key("name").String(m.Name);
  w.EndObject();
}

base::Status writeTools(base::JsonWriter& w, const std::vector<ToolSchema>& tools) {
  w.Key("tools").BeginArray();
  for (const ToolSchema& t : tools) {
    // A tool without parameters sends "parameters": null. Otherwise the schema is compacted, and
    // invalid JSON fails the whole request body.
    std::string params = "null";
    if (!t.Parameters.empty()) {
      auto compact = CompactRawJson(t.Parameters);
      if (!compact) {
        return Fail(base::Wrap("json: error calling MarshalJSON for type json.RawMessage",
                               compact.error()));
      }
      params = std::move(*compact);
    }
    w.BeginObject().Key("type").String("function");
    w.Key("function").BeginObject().Key("name").String(t.Name);
    w.Key("description").String(t.Description);
    w.Key("parameters").Raw(params);
    w.EndObject().EndObject();
  }
  w.EndArray();
  return {};
}

}  // namespace

std::string normalizeReasoningProtocol(std::string_view protocol) {
  std::string p = base::AsciiLower(base::TrimSpace(protocol));
  // Any other value, "" included, yields "", which settleReasoning treats as auto-detection.
  if (p == "openai" || p == "zelk" || p == "none") return p;
  return "";
}

std::expected<ReasoningMode, Error> settleReasoning(std::string_view name, std::string_view baseURL,
                                                    std::string_view model, std::string_view effort,
                                                    std::string_view protocol) {
  std::string e = base::AsciiLower(base::TrimSpace(effort));
  // "auto" means the same as an unset effort.
  if (e == "auto") e.clear();
  std::string p = normalizeReasoningProtocol(protocol);
  ReasoningMode mode;
  // Protocol "zelk" forces the mode whatever the host. With no recognised protocol, zelk needs
  // both a gateway host and a thinking model, while miniMax needs only the host. Protocol "openai"
  // turns both detections off and keeps the plain effort vocabulary.
  mode.zelk = p == "zelk" || (p.empty() && IsZelk(baseURL) && IsZelkThinkingModel(model));
  mode.miniMax = p.empty() && IsMiniMax(baseURL);
  // "none" clears both flags and returns an empty effort without validation, so any effort text is
  // accepted and ignored.
  if (p == "none") {
    mode.zelk = mode.miniMax = false;
    return mode;
  }
  auto kept = effortForMode(name, mode, e);
  if (!kept) return Fail(kept.error());
  mode.effort = std::move(*kept);
  return mode;
}

std::expected<std::string, Error> encodeChatRequest(std::string_view model,
                                                    const ReasoningMode& mode, const Request& req) {
  // The messages are first passed through SanitizeToolPairing, and its result, not req.Messages,
  // is written.
  std::vector<Message> messages = SanitizeToolPairing(req.Messages);
  base::JsonWriter w(/*htmlSafe=*/true);
  w.BeginObject().Key("model").String(model);
  w.Key("messages").BeginArray();
  for (const Message& m : messages) writeMessage(w, m, mode);
  w.EndArray();
  if (!req.Tools.empty()) {
    if (auto ok = writeTools(w, req.Tools); !ok) return Fail(ok.error());
  }
  w.Key("stream").Bool(true);
  w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  // Zero values are omitted, so an explicit temperature or max_tokens of 0 is never sent.
  if (req.Temperature != 0) w.Key("temperature").Double(req.Temperature);
  if (req.MaxTokens != 0) w.Key("max_tokens").Int(req.MaxTokens);
  // MiniMax takes the effort as its thinking type instead.
  bool miniMaxOnly = mode.miniMax && !mode.zelk;
  // reasoning_effort is written for plain and zelk modes whenever the effort is set. It is
  // withheld only when miniMax is set without zelk.
  if (!mode.effort.empty() && !miniMaxOnly) w.Key("reasoning_effort").String(mode.effort);
  if (mode.zelk) {
    // Zelk sends thinking type "enabled" whatever the effort, and this branch wins over miniMax
    // when both flags are set.
    w.Key("thinking").BeginObject().Key("type").String("enabled").EndObject();
  } else if (mode.miniMax) {
    w.Key("thinking").BeginObject();
    // An empty effort falls back to "adaptive", and "disabled" passes through as the type.
    w.Key("type").String(mode.effort.empty() ? "adaptive" : mode.effort);
    w.EndObject();
  }
  w.EndObject();
  std::string body = w.Take();
  body += '\n';
  return body;
}

}  // namespace tarnwick::provider::openai
