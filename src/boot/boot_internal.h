// Small helpers shared by several of the package's sources; not for use outside boot.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace tarnwick::boot {

/// s without surrounding white space, as an owned string.
inline std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace tarnwick::boot
