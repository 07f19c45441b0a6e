// Constants shared by the package's text and JSON encoders; not for use outside base.
#pragma once

namespace tarnwick::base {

/// The hexadecimal digits in lower case, by value.
inline constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace tarnwick::base
