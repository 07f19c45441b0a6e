// Small helpers shared by several of the package's sources; not for use outside agent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "tool/tool.h"

namespace tarnwick::agent {

/// s without surrounding white space, as an owned string.
inline std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

/// A tool call's failure with the message.
inline tool::Result fail(std::string msg) { return {"", base::NewError(std::move(msg))}; }

}  // namespace tarnwick::agent
