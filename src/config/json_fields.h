// Reading fixed JSON records (.mcp.json, the legacy config.json, the trust store) field by
// field with the rules every such reader here shares:
//  - a record's keys match ignoring ASCII case, an exact match preferred (base::FindField);
//    names inside maps are taken as written;
//  - an absent key or a null value leaves the destination alone (a null element of a list
//    or map stands for the empty value);
//  - any other value of the wrong JSON type fails the whole record, with a message naming
//    the field and the types.
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::config::jsonfields {

/// The member of obj matching key: the exact key when present, else the first key equal to
/// it ignoring case; nullptr when none (or obj is no object).
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key);

/// Fails unless v is an object or null; what names v in the message.
base::Status Object(const nlohmann::json& v, std::string_view what);

base::Status String(const nlohmann::json& obj, std::string_view key, std::string& out);
base::Status Bool(const nlohmann::json& obj, std::string_view key, bool& out);
/// Null or absent leaves out unset.
base::Status OptBool(const nlohmann::json& obj, std::string_view key, std::optional<bool>& out);
base::Status StringList(const nlohmann::json& obj, std::string_view key,
                        std::vector<std::string>& out);
base::Status StringMap(const nlohmann::json& obj, std::string_view key,
                       std::map<std::string, std::string>& out);
base::Status BoolMap(const nlohmann::json& obj, std::string_view key,
                     std::map<std::string, bool>& out);

/// The entries of an object-valued field, each value an object or null (given as an empty
/// object); nothing when the field is absent or null.
std::expected<std::vector<std::pair<std::string, nlohmann::json>>, base::Error> ObjectMap(
    const nlohmann::json& obj, std::string_view key);

}  // namespace tarnwick::config::jsonfields
