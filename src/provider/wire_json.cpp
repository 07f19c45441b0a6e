#include "provider/wire_json.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/json.h"

namespace tarnwick::provider {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The escape of an HTML-sensitive character or line/paragraph separator starting at
// raw[i], with the number of bytes it replaces; nothing for any other byte.
std::optional<std::pair<std::string, size_t>> htmlEscape(std::string_view raw, size_t i) {
  char c = raw[i];
  if (c == '<' || c == '>' || c == '&') {
    return std::pair{fmt::format("\\u00{:02x}", static_cast<unsigned char>(c)), size_t{1}};
  }
  if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
      (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
    return std::pair{std::string(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029"), size_t{3}};
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, base::Error> CompactRawJson(std::string_view raw) {
  if (auto parsed = base::ParseJson(raw); !parsed) return base::Fail(parsed.error());
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (auto esc = htmlEscape(raw, i)) {
      out += esc->first;
      i += esc->second - 1;
      continue;
    }
    char c = raw[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (isJsonSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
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
  if (err_) return;
  const char* got = v.is_number() ? "number" : v.type_name();
  err_ = base::NewError(
      fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", got, key, want));
}

}  // namespace tarnwick::provider
