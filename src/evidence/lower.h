// Full Unicode lower-casing shared by path keys and step texts.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::evidence {

/// Maps every code point to its simple lower-case form; invalid UTF-8 bytes become U+FFFD.
std::string unicodeLower(std::string_view s);

}  // namespace tarnwick::evidence
