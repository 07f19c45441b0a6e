// The payloads the editor-protocol server reads and writes inside JSON-RPC envelopes.
// Writers put members in the declared order and leave empty optional members out;
// readers ignore unknown members, read missing or null ones as empty and fail on a member
// of the wrong JSON type.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tarnwick::acp {

/// Why a prompt ended. Only values the protocol defines exist here: a turn that fails
/// otherwise is answered with a JSON-RPC error.
enum class StopReason { kEndTurn, kMaxTokens, kMaxTurnRequests, kRefusal, kCancelled };
std::string_view StopReasonText(StopReason r);

/// The kinds of permission options the protocol defines.
enum class PermissionOptionKind { kAllowOnce, kAllowAlways, kRejectOnce, kRejectAlways };
std::string_view PermissionOptionKindText(PermissionOptionKind k);

struct Implementation {
  std::string name;
  std::string title;    ///< optional
  std::string version;  ///< optional
};

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embeddedContext = true;
};

struct MCPCapabilities {
  bool http = false;
  bool sse = false;
};

/// Each member is offered (written as {}) when true.
struct SessionCapabilities {
  bool list = true;
  bool resume = true;
  bool close = true;
  bool del = true;  ///< "delete"
};

struct AgentCapabilities {
  bool loadSession = true;
  SessionCapabilities sessionCapabilities;
  PromptCapabilities promptCapabilities;
  MCPCapabilities mcpCapabilities;
};

struct InitializeResult {
  int64_t protocolVersion = 1;
  AgentCapabilities agentCapabilities;
  Implementation agentInfo;
  // authMethods: always written, always empty.
};

/// The answer to "initialize": always the same apart from the agent's name and version.
InitializeResult NewInitializeResult(std::string name, std::string version);

struct ResourceContents {
  std::string uri;
  std::string mimeType;  ///< optional
  std::string text;      ///< optional
};

struct ContentBlock {
  std::string type;
  std::string text;                          ///< optional
  std::optional<ResourceContents> resource;  ///< optional
  std::string mimeType;                      ///< optional
  std::string data;                          ///< optional
};

/// A content block of type "text".
ContentBlock TextBlock(std::string text);

/// An MCP server's environment: absent, or a map read from either a list of {name,value}
/// objects or an object of strings.
using MCPEnv = std::optional<std::map<std::string, std::string>>;

struct EnvVariable {
  std::string name;
  std::string value;
};

struct MCPServerSpec {
  std::string name;
  std::string type;     ///< optional; empty means stdio
  std::string command;  ///< optional
  std::vector<std::string> args;
  MCPEnv env;
};

struct SessionNewParams {
  std::string cwd;
  std::vector<MCPServerSpec> mcpServers;
};

struct SessionNewResult {
  std::string sessionId;
};

/// Params of "session/load" and of "session/resume".
struct SessionLoadParams {
  std::string sessionId;
  std::string cwd;
  std::vector<MCPServerSpec> mcpServers;
};
using SessionResumeParams = SessionLoadParams;

struct SessionPromptParams {
  std::string sessionId;
  std::vector<ContentBlock> prompt;
};

struct SessionPromptResult {
  StopReason stopReason = StopReason::kEndTurn;
  std::string transcriptPath;  ///< optional
};

/// Params of "session/close", "session/delete" and "session/cancel".
struct SessionIDParams {
  std::string sessionId;
};

struct SessionListParams {
  std::string cwd;
  std::string cursor;
};

struct SessionInfo {
  std::string sessionId;
  std::string cwd;        ///< always written
  std::string title;      ///< optional
  std::string updatedAt;  ///< optional, RFC 3339
  nlohmann::json meta;    ///< "_meta": optional object, keys written in byte order
};

struct SessionListResult {
  std::vector<SessionInfo> sessions;  ///< always written
  std::string nextCursor;             ///< optional
};

struct MessageChunk {
  std::string sessionUpdate;  ///< agent_message_chunk, agent_thought_chunk, user_message_chunk
  ContentBlock content;
};

struct ToolCall {
  std::string toolCallId;
  std::string title;     ///< optional
  std::string kind;      ///< optional
  std::string status;    ///< optional
  std::string rawInput;  ///< optional raw JSON
};

struct ToolContent {
  ContentBlock content;  ///< written with "type":"content" before it
};

struct ToolCallUpdate {
  std::string toolCallId;
  std::string status;  ///< optional
  std::vector<ToolContent> content;
};

using SessionUpdate = std::variant<MessageChunk, ToolCall, ToolCallUpdate>;

struct SessionUpdateParams {
  std::string sessionId;
  SessionUpdate update;
};

struct PermissionToolCall {
  std::string toolCallId;
  std::string title;     ///< optional
  std::string kind;      ///< optional
  std::string status;    ///< optional
  std::string rawInput;  ///< optional raw JSON
};

struct PermissionOption {
  std::string optionId;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::kAllowOnce;
};

struct PermissionRequestParams {
  std::string sessionId;
  PermissionToolCall toolCall;
  std::vector<PermissionOption> options;  ///< always written
};

struct PermissionOutcome {
  std::string outcome;   ///< "selected" when the user chose an option
  std::string optionId;  ///< optional
};

struct PermissionRequestResult {
  PermissionOutcome outcome;
};

// ---- writing: compact JSON, exact bytes ----------------------------------------------

std::string Encode(const InitializeResult& v);
std::string Encode(const SessionNewResult& v);
std::string Encode(const SessionPromptResult& v);
std::string Encode(const SessionListResult& v);
std::string Encode(const SessionInfo& v);
std::string Encode(const SessionUpdateParams& v);
std::string Encode(const PermissionRequestParams& v);
std::string Encode(const ContentBlock& v);
/// The empty object, the result of load, resume, close and delete.
std::string EncodeEmpty();

// ---- reading: raw params text; empty text fails as an unexpected end of input ---------

std::expected<SessionNewParams, base::Error> DecodeSessionNewParams(std::string_view raw);
std::expected<SessionLoadParams, base::Error> DecodeSessionLoadParams(std::string_view raw);
std::expected<SessionPromptParams, base::Error> DecodeSessionPromptParams(std::string_view raw);
std::expected<SessionIDParams, base::Error> DecodeSessionIDParams(std::string_view raw);
std::expected<SessionListParams, base::Error> DecodeSessionListParams(std::string_view raw);
std::expected<PermissionRequestResult, base::Error> DecodePermissionRequestResult(
    std::string_view raw);

/// Reads an MCP server's env member (absent or null gives no map): a list of
/// {name,value} objects in order, a later name replacing an earlier one, each name
/// required ("env[%d].name is required"); else an object of strings; else "env must be
/// an array of {name,value} objects".
std::expected<MCPEnv, base::Error> DecodeMCPEnv(const nlohmann::json* v);

/// The texts of the text blocks and of the resources with text, joined by one blank line
/// and trimmed; every other block is skipped.
std::string FlattenPrompt(const std::vector<ContentBlock>& blocks);

}  // namespace tarnwick::acp
