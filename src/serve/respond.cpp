/*
 * Builds the serve server's replies and reads its request bodies. Errors and plain JSON end with a
 * line break, while the cached reply hashes the exact JSON bytes into an entity tag. Body parsing
 * keeps an object or turns null into an empty object, and every typed getter goes through Field.
 * Field treats null like a missing key, so a getter returns true with its zero value in both cases
 * and false only for a present value of the wrong type.
 */
#include "serve/respond.h"

#include <cmath>

#include "base/json_keys.h"
#include "base/sha256.h"
#include "httpd/server.h"

namespace tarnwick::serve {

void writeError(httpd::Response& res, int status, std::string_view message) {
  res.status = status;
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setContent(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void writeJSON(httpd::Response& res, std::string json) {
  json += '\n';
  res.setContent(std::move(json), "application/json");
}

std::string entityTag(std::string_view bytes) {
  return "\"" + base::Sha256Hex(bytes) + "\"";
}

void writeJSONCached(const httpd::Request& req, httpd::Response& res,
                     const std::string& json) {
  const std::string tag = entityTag(json);
  // The match is exact, so a tag list or a weak tag never yields 304; the 304 reply sets no ETag
  // and no body.
  if (req.has_header("If-None-Match") && req.header("If-None-Match") == tag) {
    res.status = 304;
    return;
  }
  res.setHeader("ETag", tag);
  res.setHeader("Cache-Control", "private, max-age=0, must-revalidate");
  res.setContent(json, "application/json");
}

std::optional<Body> Body::Parse(std::string_view text) {
  auto doc = base::ParseJsonFields(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  Body b;
  if (doc->is_object()) b.obj_ = std::move(*doc);
  return b;
}

const nlohmann::json* Body::Field(std::string_view key) const {
  const nlohmann::json* v = base::FindField(obj_, key);
  return v && !v->is_null() ? v : nullptr;
}

bool Body::String(std::string_view key, std::string& out) const {
  out.clear();
  const nlohmann::json* v = Field(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool Body::Bool(std::string_view key, bool& out) const {
  out = false;
  const nlohmann::json* v = Field(key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool Body::Int(std::string_view key, int64_t& out) const {
  out = 0;
  const nlohmann::json* v = Field(key);
  if (!v) return true;
  if (v->is_number_integer()) {
    // An unsigned integer above INT64_MAX, such as 9223372036854775808, fails instead of wrapping
    // to a negative value.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    out = v->get<int64_t>();
    return true;
  }
  // Go takes 3.0 written as "3" only; a fraction or an exponent does not fill an int.
  return false;
}

}  // namespace tarnwick::serve
