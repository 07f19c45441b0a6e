// Scripts for the scripted server: chat-completions answers written as turns (text,
// reasoning, tool calls, usage with cached tokens, delays, HTTP errors), and the script
// file that the standalone server program reads (scripted_server_tool/).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_server.h"

namespace tarnwick::testsupport {

/// One streamed chat-completions answer, built piece by piece in the order written.
class ChatTurn {
 public:
  ChatTurn& Reasoning(std::string_view text);
  ChatTurn& Text(std::string_view text);
  /// One complete tool call; calls are numbered in the order they are added.
  ChatTurn& ToolCall(std::string_view id, std::string_view name, std::string_view argsJson);
  /// The usage chunk: prompt and completion tokens, cached tokens of the prompt.
  ChatTurn& Usage(int64_t prompt, int64_t completion, int64_t cached);
  /// Waits d before the next piece is sent.
  ChatTurn& Delay(std::chrono::milliseconds d);
  /// Holds the next piece until a file exists at path (ScriptedPiece::holdUntil).
  ChatTurn& HoldUntil(std::string path);
  /// The event stream: the pieces, a finish chunk ("tool_calls" when the turn made calls,
  /// else "stop"), the usage chunk when given, then "data: [DONE]".
  ScriptedResponse Response() const;

 private:
  void add(std::string json);
  std::vector<ScriptedPiece> pieces_;
  std::chrono::milliseconds pendingDelay_{0};
  std::string pendingHold_;
  int calls_ = 0;
  std::string usage_;
  std::chrono::milliseconds usageDelay_{0};
};

/// An HTTP error answer with a JSON error body carrying message.
ScriptedResponse HTTPError(int status, std::string_view message);

/// A fixed answer to every GET on one path (a model list answering 200, 404 or 401).
struct ScriptedGet {
  std::string path;
  int status = 200;
  std::string body;
};

/// A script: the answers to give, in order, to POST requests on path, and the GET routes.
struct ServerScript {
  std::string path = "/v1/chat/completions";
  std::vector<ScriptedResponse> responses;
  std::vector<ScriptedGet> gets;
};

/// The script file's JSON text, and its reading (an error text for a file that is not one).
std::string EncodeScript(const ServerScript& script);
std::expected<ServerScript, std::string> DecodeScript(std::string_view json);

}  // namespace tarnwick::testsupport
