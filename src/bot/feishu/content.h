// What the Feishu/Lark adapter sends: rich-text "post" content converted from a reply's
// markdown, plain text content, interactive cards, and the text of platform error codes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bot/message.h"

namespace tarnwick::bot::feishu {

/// The reply text as "post" content ({"zh_cn":{"title":"","content":[[...],...]}}): one
/// paragraph per line, markdown links as "a" elements, <at user_id="…">name</at> as "at"
/// elements, everything else literal text. Fails on text that is not valid UTF-8, which
/// the caller then sends as plain text.
std::expected<std::string, base::Error> PostContent(std::string_view text);

/// {"text": text}; invalid UTF-8 is replaced.
std::string TextContent(std::string_view text);

/// The card as "interactive" content, object keys sorted at every level.
std::string CardContent(const InteractiveCard& card);

/// "msg (code N)", "unknown error" for a blank message, the message alone for code 0.
std::string feishuCodeError(int64_t code, std::string_view msg);

}  // namespace tarnwick::bot::feishu
