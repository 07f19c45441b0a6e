// JSON of the providers' wire formats: raw values (tool arguments, tool schemas) embedded
// verbatim into request bodies, and strictly typed reads of stream events.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::provider {

/// raw compacted the way an encoder embeds an already encoded value: white space outside
/// strings removed, < > & U+2028 U+2029 written as \u escapes, every other byte kept.
/// Fails when raw is not one valid JSON value.
std::expected<std::string, base::Error> CompactRawJson(std::string_view raw);

/// Reads typed members of decoded objects the way a strict typed decoder does: an absent
/// or null member leaves the target unchanged, a member of another type is an error
/// ("json: cannot unmarshal string into field "index" of type int"); the first error is
/// kept and later reads do nothing harmful.
class JsonFields {
 public:
  /// The member under key, or nullptr when absent or null.
  static const nlohmann::json* Member(const nlohmann::json& obj, const char* key);

  void Text(const nlohmann::json& obj, const char* key, std::string& out);
  void Integer(const nlohmann::json& obj, const char* key, int64_t& out);
  /// The member when it is an object; nullptr when absent, null or (an error) not an object.
  const nlohmann::json* Object(const nlohmann::json& obj, const char* key);
  /// The member when it is an array; nullptr when absent, null or (an error) not an array.
  const nlohmann::json* Array(const nlohmann::json& obj, const char* key);
  /// Records that v, found under key, is not of the wanted type.
  void Mismatch(const nlohmann::json& v, const char* key, const char* want);

  bool ok() const { return !err_; }
  const base::Error& err() const { return err_; }

 private:
  base::Error err_;
};

}  // namespace tarnwick::provider
