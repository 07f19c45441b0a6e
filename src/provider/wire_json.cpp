/*
 * Wire JSON helpers. CompactRawJson checks that a raw value is valid before compacting it.
 * JsonFields reads typed members: Member treats absent and null alike, Text, Integer, Object and
 * Array report a wrong type through Mismatch, and Mismatch keeps only the first error, so a caller
 * can make many reads and check ok() once.
 */
#include "provider/wire_json.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/json.h"
#include "base/json_raw.h"

namespace tarnwick::provider {

std::expected<std::string, base::Error> CompactRawJson(std::string_view raw) {
  // The fast validator decides; the full parse only runs to say what is wrong (tool
  // schemas are compacted for every request, and the parse costs far more than the scan).
  if (!base::ValidJson(raw)) {
    // The full parse runs only when the fast validator rejects the text, and its error becomes the
    // failure.
    if (auto parsed = base::ParseJson(raw); !parsed) return base::Fail(parsed.error());
  }
  return base::CompactRawJson(raw);
}

const nlohmann::json* JsonFields::Member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonFields::Text(const nlohmann::json& obj, const char* key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(*v, key, "string");
  out = v->get_ref<const std::string&>();
}

void JsonFields::Integer(const nlohmann::json& obj, const char* key, int64_t& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v) return;
  // Only signed integers, or unsigned ones up to INT64_MAX, fit. 18446744073709551615 and 1.5 are
  // both mismatches of type "int".
  bool fits = v->is_number_integer() &&
              (!v->is_number_unsigned() || v->get<uint64_t>() <= uint64_t(INT64_MAX));
  if (!fits) return Mismatch(*v, key, "int");
  out = v->get<int64_t>();
}

const nlohmann::json* JsonFields::Object(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Member(obj, key);
  if (v && !v->is_object()) {
    Mismatch(*v, key, "object");
    return nullptr;
  }
  return v;
}

const nlohmann::json* JsonFields::Array(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = Member(obj, key);
  if (v && !v->is_array()) {
    Mismatch(*v, key, "array");
    return nullptr;
  }
  return v;
}

void JsonFields::Mismatch(const nlohmann::json& v, const char* key, const char* want) {
  // Later mismatches are ignored, so err() names the first bad field.
  if (err_) return;
  // Integers and floats are both reported as "number", as in "cannot unmarshal number into field".
  const char* got = v.is_number() ? "number" : v.type_name();
  err_ = base::NewError(
      fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", got, key, want));
}

}  // namespace tarnwick::provider
