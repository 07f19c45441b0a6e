// Texts of the model step that the turn loop shows or appends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "provider/message.h"

namespace tarnwick::agent {

/// The warning for a finish reason that cut or blocked the answer; empty for any other.
std::string finishReasonMessage(std::string_view finishReason);

/// The user message that makes the model continue an interrupted answer.
std::string streamRecoveryMessage(bool toolCallSeen, std::string_view partialText);

/// The warning for an answer without visible text.
std::string emptyFinalNotice(std::string_view providerName, const provider::Usage* usage,
                             size_t reasoningLen);

}  // namespace tarnwick::agent
