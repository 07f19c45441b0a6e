// The iLink bot interface's HTTP layer shared by the WeChat login and the WeChat adapter:
// the client and clock a caller hands in, bounded body reads, the GET helper with its own
// redirect handling, and the lenient text form of response fields.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "platform/http.h"

namespace tarnwick::bot::weixin {

/// What New and Login take besides their own arguments. Every member has a default, so
/// the command line passes {} and tests point the base at a local fake.
struct Options {
  /// Null: the platform's default client (proxies from the environment, no overall limit).
  std::shared_ptr<platform::HttpClient> http;
  /// Null: the clock of the context (the system clock unless a front end put one there).
  std::shared_ptr<base::TimeSource> clock;
  /// The default iLink base URL: QR login always starts here, and the adapter falls back
  /// to it when neither the configuration nor the saved account names one.
  std::string defaultBase;
};

/// The options with every empty member filled with its default.
Options resolveOptions(Options opts, const base::Context& ctx);

inline constexpr std::string_view kAppID = "bot";
inline constexpr std::string_view kAppClientVersion = "131584";  // 0x20200

/// Answers of the poll are read to at most this many bytes, every other answer to
/// kMaxBody; a longer answer fails the request.
inline constexpr size_t kMaxPollBody = 8u << 20;
inline constexpr size_t kMaxBody = 1u << 20;
/// Redirects ilinkGET follows before it gives up.
inline constexpr int kMaxRedirects = 10;

/// The whole body, or "<what>: body exceeds <limit> bytes" as soon as it grows past limit
/// (the rest is never read); transport failures are returned unchanged.
std::expected<std::string, base::Error> readBounded(platform::HttpResponse& resp, size_t limit,
                                                    std::string_view what);

/// GET base + "/" + path (trailing slashes of base and leading slashes of path dropped)
/// with the two iLink-App headers, following up to kMaxRedirects redirects to http and
/// https addresses. Status 400 or above fails with "HTTP <status>: <first 200 bytes>";
/// otherwise the body must be one JSON object.
std::expected<nlohmann::json, base::Error> ilinkGET(const base::Context& ctx,
                                                    platform::HttpClient& http,
                                                    std::string_view base, std::string_view path);

/// The text form of obj[key]: a string as is, "<nil>" when absent or null, numbers and
/// booleans in their printed form, anything else as compact JSON.
std::string fieldText(const nlohmann::json& obj, std::string_view key);
/// A field text that counts as missing ("" or "<nil>").
inline bool missing(std::string_view text) { return text.empty() || text == "<nil>"; }

/// base with every trailing "/" removed.
std::string_view trimTrailingSlashes(std::string_view base);

}  // namespace tarnwick::bot::weixin

namespace tarnwick::bot::weixin {

/// Reads the fields of one JSON object the way a typed record is decoded: an absent or
/// null field keeps its zero value, unknown fields are ignored, and a value of the wrong
/// type (a number where a text belongs, a fraction where an integer belongs) records an
/// error; the first such error is kept in Err.
class FieldReader {
 public:
  /// where names the record in errors ("getupdates response", "msgs[3]" ...).
  FieldReader(const nlohmann::json& v, std::string where);

  std::string Str(std::string_view key);
  int64_t Int(std::string_view key);
  bool Bool(std::string_view key);
  /// The nested object, or null when absent, null or of another type (then Err is set).
  const nlohmann::json* Obj(std::string_view key);
  /// The nested list, or null likewise.
  const nlohmann::json* List(std::string_view key);

  const base::Error& Err() const { return err_; }
  const std::string& Where() const { return where_; }
  /// Records a failure found by the caller (of a nested record), unless one is kept.
  void Fail(const base::Error& e) {
    if (!err_) err_ = e;
  }

 private:
  const nlohmann::json* field(std::string_view key);
  void typeError(std::string_view key, const nlohmann::json& v, std::string_view want);

  const nlohmann::json* obj_ = nullptr;
  std::string where_;
  base::Error err_;
};

/// Parses a response or file body that must hold one JSON object (or null).
std::expected<nlohmann::json, base::Error> parseObject(std::string_view body,
                                                       std::string_view where);

}  // namespace tarnwick::bot::weixin
