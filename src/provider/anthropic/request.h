// Building the messages request: the chat transcript translated into content blocks with
// prompt-cache markers, and the exact bytes of the request body.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::provider::anthropic {

/// The output limit sent when a request leaves it to the client.
inline constexpr int64_t kDefaultMaxTokens = 32768;
/// The result text sent for a tool that printed nothing: the service refuses empty results.
inline constexpr const char* kNoOutput = "(no output)";

/// What a client adds to every request beyond the transcript.
struct RequestSettings {
  std::string model;
  /// The thinking setting as configured: any non-empty value echoes signed reasoning back;
  /// exactly "adaptive" also asks for adaptive thinking.
  std::string thinking;
  /// The reasoning effort; sent only with adaptive thinking.
  std::string effort;
};

/// One content block of a message; empty fields are left out of the wire form.
struct ContentBlock {
  std::string type;  // "text", "thinking", "tool_use" or "tool_result"
  std::string text;
  std::string thinking;
  std::string signature;
  std::string id;
  std::string name;
  std::string input;  // raw JSON
  std::string toolUseID;
  std::string content;
  bool cacheControl = false;
};

struct WireMessage {
  std::string role;  // "user" or "assistant"
  std::vector<ContentBlock> content;
};

struct SystemBlock {
  std::string text;
  bool cacheControl = false;
};

struct WireTool {
  std::string name;
  std::string description;
  std::string inputSchema;  // raw JSON
  bool cacheControl = false;
};

/// The request body before encoding.
struct MessagesRequest {
  std::string model;
  int64_t maxTokens = kDefaultMaxTokens;
  std::vector<SystemBlock> system;
  std::vector<WireMessage> messages;
  std::vector<WireTool> tools;
  bool adaptiveThinking = false;
  std::string effort;  // sent only with adaptive thinking
};

/// Translates req (after repairing its tool pairing): system messages collected, user
/// texts and tool results on the user side, reasoning, text and tool calls on the
/// assistant side, consecutive messages of one side merged, cache markers placed.
MessagesRequest buildRequest(const RequestSettings& settings, const Request& req);

/// The body: compact JSON in wire order with HTML-safe escaping, then a newline. Fails
/// when a tool input or schema is not valid JSON.
std::expected<std::string, base::Error> encodeRequest(const MessagesRequest& r);

/// buildRequest then encodeRequest.
std::expected<std::string, base::Error> encodeMessagesRequest(const RequestSettings& settings,
                                                              const Request& req);

}  // namespace tarnwick::provider::anthropic
