// Small helpers shared by several of the package's sources; not for use outside control.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace tarnwick::control {

/// An error with the text as its message.
inline base::Error errorf(std::string text) { return base::NewError(std::move(text)); }

/// An ASCII decimal digit.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// s begins with prefix.
inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

/// The first white-space separated word of s, or "".
inline std::string_view firstWord(std::string_view s) {
  auto words = base::Fields(s);
  return words.empty() ? std::string_view() : words.front();
}

}  // namespace tarnwick::control
