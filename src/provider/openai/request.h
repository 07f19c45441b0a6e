// Building the chat-completions request: the reasoning dialect of a client and the exact
// bytes of the request body.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::provider::openai {

/// How a client asks for reasoning: the gateway's thinking switch, MiniMax's thinking
/// type, or a plain "reasoning_effort" (when effort is not empty).
struct ReasoningMode {
  bool zelk = false;
  bool miniMax = false;
  std::string effort;
  bool operator==(const ReasoningMode&) const = default;
};

/// "openai", "zelk" or "none" when the trimmed, lower-cased text is one of them; else "".
std::string normalizeReasoningProtocol(std::string_view protocol);

/// Decides the mode from the configured values and checks the effort against the mode's
/// vocabulary. name is the provider's display name quoted in the errors.
std::expected<ReasoningMode, base::Error> settleReasoning(std::string_view name,
                                                          std::string_view baseURL,
                                                          std::string_view model,
                                                          std::string_view effort,
                                                          std::string_view protocol);

/// The request body: compact JSON in the wire order, HTML-safe escaping, then a newline.
/// Fails when a tool schema is not valid JSON.
std::expected<std::string, base::Error> encodeChatRequest(std::string_view model,
                                                          const ReasoningMode& mode,
                                                          const Request& req);

}  // namespace tarnwick::provider::openai
