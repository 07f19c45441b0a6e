// Reading a chat user's typed answer to a question set ("/answer <id> <text>").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace tarnwick::bot {

/// The answers in text for questions: "q1=1;q2=free text" pairs naming questions by id or
/// number, or for a single question the whole text. With no questions, one answer without
/// question id holding the trimmed text. Otherwise one answer per question, in order.
std::vector<event::AskAnswer> parseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view text);

/// The selection text as a list: split at "," for multi-choice questions, each part
/// trimmed, empty parts skipped, an option number (1-based) replaced by its label.
std::vector<std::string> normalizeAskSelection(std::string_view selection, const event::AskQuestion& question);

}  // namespace tarnwick::bot
