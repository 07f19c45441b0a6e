// Decoding of language-server protocol records from parsed JSON with the usual decoder's
// rules: members are found by exact name or else ignoring ASCII case, null or a missing
// member leaves the zero value, unknown members are ignored, and a member of the wrong
// type makes the whole record fail.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lsp/position.h"

namespace tarnwick::lsp::wire {

bool decodeInt(const nlohmann::json* v, int64_t& out);
bool decodeString(const nlohmann::json* v, std::string& out);
bool decodePosition(const nlohmann::json* v, Position& out);
bool decodeRange(const nlohmann::json* v, Range& out);
bool decodeLocation(const nlohmann::json& v, Location& out);
/// A LocationLink read as a Location of its target URI and target range.
bool decodeLocationLink(const nlohmann::json& v, Location& out);
bool decodeDiagnostic(const nlohmann::json& v, Diagnostic& out);

/// A list whose elements each decode with fn (null elements stay zero values).
template <class T, class Fn>
bool decodeList(const nlohmann::json& v, std::vector<T>& out, Fn fn) {
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const nlohmann::json& e : v) {
    T item{};
    if (!e.is_null() && !fn(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

/// The text of hover contents: a string, a marked text object or a list of them.
std::string markedValueText(const nlohmann::json& v);

}  // namespace tarnwick::lsp::wire
