// Character classes shared by the package's shell readers; not for use outside permission.
#pragma once

namespace tarnwick::permission {

/// A character that may begin a shell variable name: an ASCII letter or '_'.
inline bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
/// A character of a shell variable name after the first: isNameStart or an ASCII digit.
inline bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
/// An ASCII decimal digit.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace tarnwick::permission
