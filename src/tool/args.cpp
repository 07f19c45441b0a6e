/*
 * Decodes a tool call's JSON arguments field by field into variables the caller owns. The
 * constructor parses the text once and keeps the object. Each typed reader looks up its key,
 * leaves its output untouched when the key is absent or null, and otherwise assigns the value or
 * records a mismatch. Only the first failure is kept, so a caller can read every field and check
 * Err() once at the end.
 */
#include "tool/args.h"

#include "base/json_keys.h"
#include "base/text.h"

namespace tarnwick::tool {

std::string jsonTypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// On a parse failure obj_ stays a JSON null, so Raw finds no key and every reader leaves its
// output as it was. A text that is JSON null is accepted as having no arguments.
ArgReader::ArgReader(std::string_view args) {
  auto parsed = base::ParseJsonFields(args);
  if (!parsed) {
    err_ = parsed.error();
    return;
  }
  if (parsed->is_null()) return;
  if (!parsed->is_object()) {
    err_ = base::NewError("json: cannot unmarshal " + jsonTypeName(*parsed) +
                          " into the arguments object");
    return;
  }
  obj_ = std::move(*parsed);
}

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  return base::FindField(obj, key);
}

const nlohmann::json* ArgReader::Raw(std::string_view key) const { return FindKey(obj_, key); }

void ArgReader::Mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) {
  if (err_) return;
  err_ = base::NewError("json: cannot unmarshal " + jsonTypeName(v) + " into field " +
                        base::GoQuote(key) + " of type " + std::string(want));
}

void ArgReader::String(std::string_view key, std::string& out) {
  const nlohmann::json* v = Raw(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return Mismatch(key, *v, "string");
  out = v->get<std::string>();
}

void ArgReader::Path(std::string_view key, std::string& out) {
  std::string v = out;
  String(key, v);
  if (v.find('\0') == std::string::npos) {
    out = std::move(v);
  } else if (!err_) {
    err_ = base::NewError(std::string(key) + " " + base::GoQuote(v) +
                          " holds a NUL byte, which no file name can hold");
  }
}

void ArgReader::Int(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Raw(key);
  if (!v || v->is_null()) return;
  if (v->is_number_integer()) {
    // Example: 18446744073709551615 is parsed as unsigned and exceeds INT64_MAX, so it is reported
    // as a mismatch instead of wrapping around to -1.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Mismatch(key, *v, "int");
    }
    out = v->get<int64_t>();
    return;
  }
  // Like Go, a literal with a fraction or exponent is no integer, even "3.0".
  Mismatch(key, *v, "int");
}

void ArgReader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Raw(key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return Mismatch(key, *v, "bool");
  out = v->get<bool>();
}

// Items are collected in a separate vector, so a bad item leaves out unchanged. Null items become
// empty strings. A mismatch names the offending item's type, with "string" as the wanted type.
void ArgReader::Strings(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Raw(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return Mismatch(key, *v, "[]string");
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return Mismatch(key, item, "string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

}  // namespace tarnwick::tool
