// The platform's callback protection: encrypted bodies, request signatures and a
// constant-time comparison for tokens.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::bot::feishu {

/// Decrypts the "encrypt" field of a callback: Base64, the first 16 bytes the IV, then
/// AES-256-CBC under SHA-256(key) with PKCS#7 padding.
std::expected<std::string, base::Error> DecryptCallback(std::string_view key, std::string_view encrypted);

/// The inverse, for tests and tools: a random IV, AES-256-CBC, Base64.
std::string EncryptCallback(std::string_view key, std::string_view plain);

/// The lowercase hex SHA-256 of timestamp + nonce + key + body.
std::string CallbackSignature(std::string_view timestamp, std::string_view nonce,
                              std::string_view key, std::string_view body);

/// True when a and b are equal; the time taken does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarnwick::bot::feishu
