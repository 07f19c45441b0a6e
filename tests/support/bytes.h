// Byte strings written as numbers, for tests that state exact file contents.
#pragma once

#include <initializer_list>
#include <string>

namespace tarnwick::testing {

/// The bytes given, each 0 to 255, NUL included.
inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

}  // namespace tarnwick::testing
