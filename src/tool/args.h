// Decoding of a tool call's JSON arguments into typed fields, with Go's rules: keys match
// exactly or else ignoring ASCII case (of keys that differ only in case the last one in the
// text wins), null leaves a field at its zero value, unknown keys are ignored, and a value
// of the wrong type is an error. The permission gate reads the same arguments through the
// same base::ParseJsonFields and base::FindField.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnwick::tool {

class ArgReader {
 public:
  /// Parses args; a text that is not a JSON object (or null) makes Err() non-empty.
  explicit ArgReader(std::string_view args);

  void String(std::string_view key, std::string& out);
  /// A string naming a file: as String, and a value holding a NUL byte (which no file
  /// name can hold, and which the system would cut the name at) is a failure.
  void Path(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  void Strings(std::string_view key, std::vector<std::string>& out);
  /// The raw value of a key (null when absent).
  const nlohmann::json* Raw(std::string_view key) const;

  /// The first failure (parse or type mismatch), or empty.
  const base::Error& Err() const { return err_; }

  /// Records a type mismatch of key's value v (first failure wins), for callers that
  /// decode nested values themselves.
  void Mismatch(std::string_view key, const nlohmann::json& v, std::string_view want);

 private:
  nlohmann::json obj_;
  base::Error err_;
};

/// The member of a JSON object named key, by the rules of ArgReader (base::FindField).
/// Null when obj is no object or lacks key.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

/// The JSON type name Go's decoder reports ("string", "number", "object" ...).
std::string jsonTypeName(const nlohmann::json& v);

}  // namespace tarnwick::tool
