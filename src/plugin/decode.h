// Reading MCP messages the way a strict record decoder fills a record (the rest of these
// readers are config::jsonfields: String, Bool, Object): a member is found by
// its exact name, else by a name equal to it ignoring ASCII case; absent and null members
// leave the field empty; a member of the wrong JSON type fails the whole message. Values
// are parsed exactly as sent (no key folding), since tool schemas and arguments may hold
// keys that differ only in case.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::plugin {

/// Parses text as one record: an object, or null (an empty record). Other values fail.
std::expected<nlohmann::json, base::Error> parseRecord(std::string_view text);

/// The member of obj for the field, or nullptr when it is absent or null.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view field);

base::Status readInt(const nlohmann::json& obj, std::string_view field, int64_t& out);
/// The array member, or nullptr when absent or null; a non-array fails.
std::expected<const nlohmann::json*, base::Error> readArray(const nlohmann::json& obj,
                                                            std::string_view field);
/// The object member, or nullptr when absent or null; a non-object fails.
std::expected<const nlohmann::json*, base::Error> readObject(const nlohmann::json& obj,
                                                             std::string_view field);

}  // namespace tarnwick::plugin
