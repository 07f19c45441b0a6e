/*
 * Implements the readers declared in decode.h. parseRecord turns reply text into a JSON object:
 * blank input and non-object values fail, and null becomes an empty object. member finds a field
 * through base::FindField and treats null as absent. readInt, readArray and readObject build on
 * member and report a wrong JSON type with a "json: cannot unmarshal ... into field ... of type
 * ..." error naming the value's type.
 */
#include "plugin/decode.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_keys.h"  // FindField
#include "tool/args.h"

namespace tarnwick::plugin {

namespace {

base::Error typeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return base::NewError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                    tool::jsonTypeName(v), field, want));
}

}  // namespace

std::expected<nlohmann::json, base::Error> parseRecord(std::string_view text) {
  // Text made only of spaces, tabs, CR and LF fails here before parsing, so an empty reply is an
  // error rather than an empty record.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail(base::NewError("unexpected end of JSON input"));
  }
  auto v = base::ParseJson(text);
  if (!v) return v;
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) {
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into a record", tool::jsonTypeName(*v))));
  }
  return v;
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view field) {
  const nlohmann::json* v = base::FindField(obj, field);
  return v && !v->is_null() ? v : nullptr;
}

base::Status readInt(const nlohmann::json& obj, std::string_view field, int64_t& out) {
  const nlohmann::json* v = member(obj, field);
  // An absent or null member succeeds and leaves out exactly as the caller set it.
  if (!v) return {};
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, cannot be held in int64_t,
    // so it fails as a type error.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return base::Fail(typeError(*v, field, "int64"));
    }
    out = v->get<int64_t>();
    return {};
  }
  // Non-integers fail, including floats: 1.0 is not an integer number here, so it is rejected just
  // like a string or a bool.
  return base::Fail(typeError(*v, field, "int64"));
}

std::expected<const nlohmann::json*, base::Error> readArray(const nlohmann::json& obj,
                                                            std::string_view field) {
  const nlohmann::json* v = member(obj, field);
  if (v && !v->is_array()) return base::Fail(typeError(*v, field, "array"));
  return v;
}

std::expected<const nlohmann::json*, base::Error> readObject(const nlohmann::json& obj,
                                                             std::string_view field) {
  const nlohmann::json* v = member(obj, field);
  if (v && !v->is_object()) return base::Fail(typeError(*v, field, "object"));
  return v;
}

}  // namespace tarnwick::plugin
