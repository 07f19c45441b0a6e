// SHA-256 of a byte string, for fingerprints, entity tags and session keys.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::base {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::string_view data);

/// The digest as lowercase hex, cut to its first hexDigits digits (at most 64).
std::string Sha256Hex(std::string_view data, size_t hexDigits = 64);

}  // namespace tarnwick::base
