// Answer and body helpers shared by every route of the serve server: plain-text errors,
// plain and cached JSON, and request bodies read the way Go's decoder fills a record
// (keys matched without regard to ASCII case, the last one winning, unknown keys ignored,
// missing keys left at their zero value, a value of the wrong type an error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::httpd {
struct Request;
struct Response;
}  // namespace tarnwick::httpd

namespace tarnwick::serve {

/// Status, "text/plain; charset=utf-8" and the message with a line break.
void writeError(httpd::Response& res, int status, std::string_view message);
/// Already encoded JSON (HTML-safe) with a closing line break, "application/json".
void writeJSON(httpd::Response& res, std::string json);
/// Compact JSON without a line break, tagged with the quoted lower-case hex SHA-256 of
/// its bytes; 304 with no body when If-None-Match carries that tag.
void writeJSONCached(const httpd::Request& req, httpd::Response& res, const std::string& json);
/// The entity tag writeJSONCached gives the bytes.
std::string entityTag(std::string_view bytes);

/// A decoded request body: one JSON object (null reads as an empty one).
class Body {
 public:
  /// Nothing when the body is no JSON value, or a value other than an object or null.
  static std::optional<Body> Parse(std::string_view text);

  /// Each getter leaves out at its zero value when the key is missing or null, and
  /// returns false when the value has another type.
  bool String(std::string_view key, std::string& out) const;
  bool Bool(std::string_view key, bool& out) const;
  bool Int(std::string_view key, int64_t& out) const;
  /// The member for key, matched as the getters do; null when missing.
  const nlohmann::json* Field(std::string_view key) const;

 private:
  nlohmann::json obj_ = nlohmann::json::object();
};

}  // namespace tarnwick::serve
