// Shared helpers of the anthropic client tests: a client aimed at the scripted server,
// event-stream scripts, and chunks rendered as short texts for whole-sequence comparisons.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "netclient/netclient.h"
#include "provider/anthropic/anthropic.h"
#include "provider/message.h"
#include "support/scripted_server.h"

namespace tarnwick::provider::anthropic::testing {

using namespace std::chrono_literals;

// Generous bound for anything that should happen at once.
inline constexpr auto kBound = std::chrono::seconds(30);

/// A config aimed at base, going direct (no proxy of the environment in the way).
inline Config localConfig(std::string base, std::string name = "") {
  Config cfg;
  cfg.Name = std::move(name);
  cfg.BaseURL = std::move(base);
  cfg.Model = "claude-test";
  cfg.APIKey = "sk-test";
  cfg.Extra["api_key_env"] = std::string("ANTHROPIC_API_KEY");
  cfg.Extra["proxy_spec"] = netclient::ProxySpec{.Mode = "off"};
  return cfg;
}

inline std::shared_ptr<Provider> mustNew(const Config& cfg, Options opts = {}) {
  auto p = NewWithOptions(cfg, opts);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return nullptr;
  }
  return *p;
}

/// One chunk as a short text: "text:Hel", "reasoning:x", "signature:s", "start:id/name",
/// "call:id/name/args", "usage:...", "done", "error:message".
inline std::string render(const Chunk& c) {
  switch (c.Type) {
    case ChunkType::kText:
      return "text:" + c.Text;
    case ChunkType::kReasoning:
      if (c.Signature.empty()) return "reasoning:" + c.Text;
      return "signature:" + c.Signature + (c.Text.empty() ? "" : " text:" + c.Text);
    case ChunkType::kToolCallStart:
      return fmt::format("start:{}/{}{}", c.ToolCall->ID, c.ToolCall->Name,
                         c.ToolCall->Arguments.empty() ? "" : "/" + c.ToolCall->Arguments);
    case ChunkType::kToolCallComplete:
      return fmt::format("call:{}/{}/{}", c.ToolCall->ID, c.ToolCall->Name, c.ToolCall->Arguments);
    case ChunkType::kUsage: {
      const Usage& u = *c.Usage;
      return fmt::format(
          "usage:prompt={} completion={} total={} hit={} miss={} reasoning={} finish={}",
          u.PromptTokens, u.CompletionTokens, u.TotalTokens, u.CacheHitTokens, u.CacheMissTokens,
          u.ReasoningTokens, u.FinishReason);
    }
    case ChunkType::kDone:
      return "done";
    case ChunkType::kError:
      return "error:" + c.Err.message();
  }
  return "?";
}

struct Collected {
  std::vector<Chunk> chunks;
  std::vector<std::string> rendered;
  bool closed = false;  // the channel was closed (not the bound running out)
};

/// Takes chunks until the channel is closed, at most kBound.
inline Collected collect(base::Channel<Chunk> ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kBound);
  Collected out;
  for (;;) {
    auto got = ch.Recv(ctx);
    if (!got) break;
    if (!*got) {
      out.closed = true;
      break;
    }
    out.rendered.push_back(render(**got));
    out.chunks.push_back(std::move(**got));
  }
  cancel();
  return out;
}

/// "event: <type>\ndata: <json>\n\n" with the type repeated as the event name.
inline testsupport::ScriptedPiece ev(std::string_view type, std::string_view json,
                                     std::chrono::milliseconds delay = 0ms) {
  return {testsupport::SseEvent(type, json), delay};
}

// Events of the messages stream, as the service writes them.
inline testsupport::ScriptedPiece messageStart(int input, int cacheCreation, int cacheRead) {
  return ev(
      "message_start",
      fmt::format(R"({{"type":"message_start","message":{{"id":"msg_1","type":"message",)"
                  R"("role":"assistant","content":[],"model":"claude-test","stop_reason":null,)"
                  R"("usage":{{"input_tokens":{},"cache_creation_input_tokens":{},)"
                  R"("cache_read_input_tokens":{},"output_tokens":1}}}}}})",
                  input, cacheCreation, cacheRead));
}
inline testsupport::ScriptedPiece blockStart(int index, std::string_view type) {
  return ev(
      "content_block_start",
      fmt::format(
          R"({{"type":"content_block_start","index":{},"content_block":{{"type":"{}","text":""}}}})",
          index, type));
}
inline testsupport::ScriptedPiece toolStart(int index, std::string_view id, std::string_view name) {
  return ev("content_block_start",
            fmt::format(
                R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use",)"
                R"("id":"{}","name":"{}","input":{{}}}}}})",
                index, id, name));
}
/// A content delta; body is the JSON of the delta's members after "type".
inline testsupport::ScriptedPiece delta(int index, std::string_view type, std::string_view body) {
  return ev("content_block_delta",
            fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"{}",{}}}}})",
                        index, type, body));
}
inline testsupport::ScriptedPiece textDelta(int index, std::string_view text) {
  return delta(index, "text_delta", fmt::format(R"("text":"{}")", text));
}
inline testsupport::ScriptedPiece blockStop(int index) {
  return ev("content_block_stop",
            fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
}
inline testsupport::ScriptedPiece messageDelta(std::string_view stopReason, int output) {
  return ev(
      "message_delta",
      fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":null}},)"
                  R"("usage":{{"output_tokens":{}}}}})",
                  stopReason, output));
}
inline testsupport::ScriptedPiece messageStop() {
  return ev("message_stop", R"({"type":"message_stop"})");
}
inline testsupport::ScriptedPiece ping(std::chrono::milliseconds delay = 0ms) {
  return ev("ping", R"({"type": "ping"})", delay);
}

/// A one-message request.
inline Request hello() {
  Request req;
  req.Messages.push_back(Message{.Role = "user", .Content = "hi"});
  return req;
}

}  // namespace tarnwick::provider::anthropic::testing
