// Base64 of RFC 4648: the standard alphabet with "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

/// The standard Base64 text of data ("" for no data).
std::string Base64Encode(std::string_view data);

}  // namespace tarnwick::base
