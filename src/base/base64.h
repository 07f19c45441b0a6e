// Base64 of RFC 4648: the standard alphabet with "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::base {

/// The standard Base64 text of data ("" for no data).
std::string Base64Encode(std::string_view data);

/// The bytes of standard, padded Base64 text; nothing when the text is not exactly that
/// (wrong length, other characters, misplaced padding).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tarnwick::base
