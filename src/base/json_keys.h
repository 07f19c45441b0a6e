// Reading a JSON object the way Go's decoder fills a record: a key names a field when it
// equals the field's name or differs from it only in ASCII case, and when several keys
// name the same field the last one in the text wins. The permission gate, the loop guards
// and every tool read a call's arguments through these two functions, so what is judged
// is exactly what runs.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace tarnwick::base {

/// ParseJson, and then in every object only the last of the keys that differ only in
/// ASCII case is kept ({"name":"a","NAME":"b"} reads as {"NAME":"b"}). Exact duplicates
/// keep their last value as before.
std::expected<nlohmann::json, Error> ParseJsonFields(std::string_view text);

/// The member of obj that fills the field named key: the key itself, else the key equal to
/// it ignoring ASCII case. On a value from ParseJsonFields there is at most one such key.
/// Null when obj is no object or holds neither.
const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key);

}  // namespace tarnwick::base
