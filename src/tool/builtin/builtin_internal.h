// Small helpers shared by several of the package's sources; not for use outside
// tool/builtin.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace tarnwick::tool::builtin {

/// An error with the text as its message.
inline base::Error fail(std::string msg) { return base::NewError(std::move(msg)); }

}  // namespace tarnwick::tool::builtin
