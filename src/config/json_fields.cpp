/*
 * Decodes fixed JSON records one field at a time. Each reader finds its key through present, which
 * treats absent and null alike and leaves the destination untouched. It then checks the JSON type
 * and builds any list or map in a local, assigning out only on success, so a failure leaves out as
 * it was. Type errors share one message shape, built by mismatch from typeName.
 */
#include "config/json_fields.h"

#include <fmt/format.h>

#include "base/json_keys.h"
#include "base/text.h"

namespace tarnwick::config::jsonfields {

namespace {

using nlohmann::json;

// Every value type not listed above falls to "number", the integer, unsigned and floating kinds
// included.
std::string_view typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// A key "lang" holding 5, wanted as a string, reads: json: cannot unmarshal number into field
// "lang" of type string, with the key quoted by base::GoQuote.
base::Status mismatch(const json& v, std::string_view key, std::string_view want) {
  return base::Fail(base::NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                               typeName(v), base::GoQuote(key), want)));
}

// The field to decode, or nullptr when it is absent or null.
const json* present(const json& obj, std::string_view key) {
  const json* v = Field(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

const json* Field(const json& obj, std::string_view key) { return base::FindField(obj, key); }

// A null document passes, so it decodes like an empty record.
base::Status Object(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return base::Fail(
      base::NewError(fmt::format("json: cannot unmarshal {} into {}", typeName(v), what)));
}

base::Status String(const json& obj, std::string_view key, std::string& out) {
  const json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return mismatch(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

base::Status Bool(const json& obj, std::string_view key, bool& out) {
  const json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return mismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

// The presence check comes first so that an absent or null value leaves out unset rather than
// holding false; Bool then does the type check.
base::Status OptBool(const json& obj, std::string_view key, std::optional<bool>& out) {
  bool b = false;
  const json* v = present(obj, key);
  if (!v) return {};
  if (auto st = Bool(obj, key, b); !st) return st;
  out = b;
  return {};
}

base::Status StringList(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return mismatch(*v, key, "[]string");
  std::vector<std::string> list;
  for (const json& e : *v) {
    // A null element stands for the empty text: ["a", null] gives {"a", ""}, while ["a", 1] fails
    // with a number-into-string message and out keeps its earlier value.
    if (!e.is_string() && !e.is_null()) return mismatch(e, key, "string");
    list.push_back(e.is_null() ? std::string() : e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

base::Status StringMap(const json& obj, std::string_view key,
                       std::map<std::string, std::string>& out) {
  const json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return mismatch(*v, key, "map[string]string");
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string() && !it->is_null()) return mismatch(*it, key, "string");
    m[it.key()] = it->is_null() ? std::string() : it->get<std::string>();
  }
  out = std::move(m);
  return {};
}

base::Status BoolMap(const json& obj, std::string_view key, std::map<std::string, bool>& out) {
  const json* v = present(obj, key);
  if (!v) return {};
  if (!v->is_object()) return mismatch(*v, key, "map[string]bool");
  std::map<std::string, bool> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_boolean() && !it->is_null()) return mismatch(*it, key, "bool");
    // A null value is stored as false.
    m[it.key()] = it->is_boolean() && it->get<bool>();
  }
  out = std::move(m);
  return {};
}

// Entries come in the JSON object's iteration order; a null value becomes an empty object, and a
// mismatch is turned from a Status into the expected's error.
std::expected<std::vector<std::pair<std::string, json>>, base::Error> ObjectMap(
    const json& obj, std::string_view key) {
  std::vector<std::pair<std::string, json>> out;
  const json* v = present(obj, key);
  if (!v) return out;
  if (!v->is_object()) return base::Fail(mismatch(*v, key, "map of objects").error());
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_object() && !it->is_null()) return base::Fail(mismatch(*it, key, "object").error());
    out.emplace_back(it.key(), it->is_null() ? json::object() : *it);
  }
  return out;
}

}  // namespace tarnwick::config::jsonfields
