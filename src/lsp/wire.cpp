/*
 * Decodes protocol records from parsed nlohmann JSON, field by field. A field decoder fails only
 * on a value of the wrong type; null or a missing member leaves out unchanged, so callers start
 * from zero-initialised records. Record decoders chain their fields with &&, so a failure stops at
 * that field and leaves the earlier fields already filled. Members are found through
 * base::FindField.
 */
#include "lsp/wire.h"

#include <limits>

#include "base/json_keys.h"

namespace tarnwick::lsp::wire {

namespace {

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  return base::FindField(obj, key);
}

}  // namespace

bool decodeInt(const nlohmann::json* v, int64_t& out) {
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool decodeString(const nlohmann::json* v, std::string& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool decodePosition(const nlohmann::json* v, Position& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  return decodeInt(member(*v, "line"), out.line) &&
         decodeInt(member(*v, "character"), out.character);
}

bool decodeRange(const nlohmann::json* v, Range& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  return decodePosition(member(*v, "start"), out.start) &&
         decodePosition(member(*v, "end"), out.end);
}

bool decodeLocation(const nlohmann::json& v, Location& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return decodeString(member(v, "uri"), out.uri) && decodeRange(member(v, "range"), out.range);
}

bool decodeLocationLink(const nlohmann::json& v, Location& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return decodeString(member(v, "targetUri"), out.uri) &&
         decodeRange(member(v, "targetRange"), out.range);
}

bool decodeDiagnostic(const nlohmann::json& v, Diagnostic& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return decodeRange(member(v, "range"), out.range) &&
         decodeInt(member(v, "severity"), out.severity) &&
         decodeString(member(v, "message"), out.message) &&
         decodeString(member(v, "source"), out.source);
}

// An array joins its non-empty parts with newlines, recursing into each.
std::string markedValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const nlohmann::json& e : v) {
      std::string part = markedValueText(e);
      if (part.empty()) continue;
      if (!out.empty()) out += '\n';
      out += part;
    }
    return out;
  }
  if (!v.is_object()) return {};
  // A {kind,value} object counts only with a non-empty value. Otherwise {language,value} is tried,
  // and its value may be empty.
  std::string kind, value;
  if (decodeString(member(v, "kind"), kind) && decodeString(member(v, "value"), value) &&
      !value.empty()) {
    return value;
  }
  std::string language;
  value.clear();
  if (decodeString(member(v, "language"), language) && decodeString(member(v, "value"), value)) {
    return value;
  }
  return {};
}

}  // namespace tarnwick::lsp::wire
