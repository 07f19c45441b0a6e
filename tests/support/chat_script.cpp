/*
 * Builds the scripted server's answers and the script file it reads. ChatTurn collects
 * event-stream pieces, each carrying the delay and hold gathered since the piece before it.
 * Response closes a copy of the turn with the finish chunk, the usage chunk when set, and the
 * [DONE] marker. EncodeScript writes a ServerScript as indented JSON, with framing and end named
 * as text. DecodeScript reads that text back, fills defaults for absent fields and turns any parse
 * or type error into an error text.
 */
#include "support/chat_script.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tarnwick::testsupport {

namespace {

// Every streamed piece shares this envelope with a single choice at index 0; finish is null for
// content pieces and a string only in the closing chunk.
std::string chunk(const nlohmann::json& delta, const nlohmann::json& finish) {
  nlohmann::json c = {{"id", "chatcmpl-scripted"},
                      {"object", "chat.completion.chunk"},
                      {"created", 0},
                      {"model", "scripted"},
                      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return c.dump();
}

// These names must match the strings DecodeScript compares against; a value outside the enum falls
// back to the default.
const char* framingName(ScriptedResponse::Framing f) {
  switch (f) {
    case ScriptedResponse::Framing::kContentLength:
      return "length";
    case ScriptedResponse::Framing::kChunked:
      return "chunked";
    case ScriptedResponse::Framing::kUntilClose:
      return "close";
  }
  return "length";
}

const char* endName(ScriptedResponse::End e) {
  switch (e) {
    case ScriptedResponse::End::kClean:
      return "clean";
    case ScriptedResponse::End::kReset:
      return "reset";
    case ScriptedResponse::End::kHang:
      return "hang";
  }
  return "clean";
}

}  // namespace

// The pending delay and hold belong to this piece only and are then reset. So
// Delay(50).Delay(20).Text("x") sends "x" after 70 ms, and the next piece goes without a wait.
void ChatTurn::add(std::string json) {
  pieces_.push_back({SseData(json), pendingDelay_, std::move(pendingHold_)});
  pendingDelay_ = std::chrono::milliseconds(0);
  pendingHold_.clear();
}

ChatTurn& ChatTurn::Reasoning(std::string_view text) {
  add(chunk({{"reasoning_content", text}}, nullptr));
  return *this;
}

ChatTurn& ChatTurn::Text(std::string_view text) {
  add(chunk({{"content", text}}, nullptr));
  return *this;
}

ChatTurn& ChatTurn::ToolCall(std::string_view id, std::string_view name,
                             std::string_view argsJson) {
  // The post-increment numbers calls 0, 1, 2 in the order added, and a nonzero count makes
  // Response finish with "tool_calls".
  nlohmann::json call = {{"index", calls_++},
                         {"id", id},
                         {"type", "function"},
                         {"function", {{"name", name}, {"arguments", argsJson}}}};
  add(chunk({{"tool_calls", {call}}}, nullptr));
  return *this;
}

ChatTurn& ChatTurn::Usage(int64_t prompt, int64_t completion, int64_t cached) {
  nlohmann::json u = {{"prompt_tokens", prompt},
                      {"completion_tokens", completion},
                      {"total_tokens", prompt + completion},
                      {"prompt_tokens_details", {{"cached_tokens", cached}}}};
  // Stored rather than added, so the usage chunk always follows the finish chunk wherever Usage
  // was called; a second call replaces the first.
  usage_ =
      nlohmann::json{
          {"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"},  {"created", 0},
          {"model", "scripted"},       {"choices", nlohmann::json::array()}, {"usage", u}}
          .dump();
  return *this;
}

ChatTurn& ChatTurn::Delay(std::chrono::milliseconds d) {
  pendingDelay_ += d;
  return *this;
}

ChatTurn& ChatTurn::HoldUntil(std::string path) {
  pendingHold_ = std::move(path);
  return *this;
}

ScriptedResponse ChatTurn::Response() const {
  // Works on a copy, so Response stays const and can be called again. A delay or hold still
  // pending after the last piece is taken by the finish chunk.
  ChatTurn t = *this;
  t.add(chunk(nlohmann::json::object(), calls_ > 0 ? "tool_calls" : "stop"));
  if (!usage_.empty()) t.add(usage_);
  // [DONE] is pushed as raw text, bypassing add, because it is not JSON to wrap; the pending
  // values are already reset to zero and empty here.
  t.pieces_.push_back({"data: [DONE]\n\n", t.pendingDelay_, t.pendingHold_});
  return SseResponse(t.pieces_);
}

ScriptedResponse HTTPError(int status, std::string_view message) {
  nlohmann::json body = {{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
  return JsonResponse(body.dump(), status);
}

std::string EncodeScript(const ServerScript& script) {
  nlohmann::json responses = nlohmann::json::array();
  for (const ScriptedResponse& r : script.responses) {
    nlohmann::json body = nlohmann::json::array();
    for (const ScriptedPiece& p : r.body) {
      nlohmann::json piece = {{"data", p.data}, {"delay_ms", p.delayBefore.count()}};
      // Written only when set, matching the empty default that DecodeScript uses.
      if (!p.holdUntil.empty()) piece["hold_until"] = p.holdUntil;
      body.push_back(std::move(piece));
    }
    responses.push_back({{"status", r.status},
                         {"headers", r.headers},
                         {"framing", framingName(r.framing)},
                         {"end", endName(r.end)},
                         {"body", body}});
  }
  nlohmann::json gets = nlohmann::json::array();
  for (const ScriptedGet& g : script.gets) {
    gets.push_back({{"path", g.path}, {"status", g.status}, {"body", g.body}});
  }
  return nlohmann::json{{"path", script.path}, {"responses", responses}, {"gets", gets}}.dump(2);
}

std::expected<ServerScript, std::string> DecodeScript(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc) return std::unexpected(doc.error().message());
  try {
    ServerScript s;
    // A missing path keeps the default; "responses" is required, and at() throws when it is
    // absent.
    s.path = doc->value("path", s.path);
    for (const auto& r : doc->at("responses")) {
      ScriptedResponse out;
      out.status = r.value("status", 200);
      for (const auto& h : r.value("headers", nlohmann::json::array())) {
        // Each header is a two-element array of name and value.
        out.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      }
      const std::string framing = r.value("framing", "length");
      // Any other text, unknown values included, reads as content-length framing.
      out.framing = framing == "chunked" ? ScriptedResponse::Framing::kChunked
                    : framing == "close" ? ScriptedResponse::Framing::kUntilClose
                                         : ScriptedResponse::Framing::kContentLength;
      const std::string end = r.value("end", "clean");
      out.end = end == "reset"  ? ScriptedResponse::End::kReset
                : end == "hang" ? ScriptedResponse::End::kHang
                                : ScriptedResponse::End::kClean;
      for (const auto& p : r.value("body", nlohmann::json::array())) {
        out.body.push_back({p.at("data").get<std::string>(),
                            std::chrono::milliseconds(p.value("delay_ms", int64_t{0})),
                            p.value("hold_until", std::string())});
      }
      s.responses.push_back(std::move(out));
    }
    for (const auto& g : doc->value("gets", nlohmann::json::array())) {
      s.gets.push_back({g.at("path").get<std::string>(), g.value("status", 200),
                        g.value("body", std::string())});
    }
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("script: ") + e.what());
  }
}

}  // namespace tarnwick::testsupport
