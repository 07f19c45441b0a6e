// The open-platform API client of the Feishu/Lark adapter: the tenant access token, kept
// and renewed, and JSON calls with a per-request time limit and bounded answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "platform/http.h"

namespace tarnwick::bot::feishu {

/// Largest answer body read from the platform.
inline constexpr size_t kMaxAnswer = 1 << 20;
/// A token is renewed this long before the platform says it expires.
inline constexpr std::chrono::minutes kTokenRenewAhead{3};

struct APIClientOptions {
  std::string BaseURL;  ///< the open platform, without a trailing slash
  std::string AppID;
  std::string AppSecret;
  std::shared_ptr<platform::HttpClient> HTTP;
  std::shared_ptr<base::TimeSource> Clock;
  std::chrono::milliseconds Timeout{15000};
};

/// The platform's answer to one call: its code, message and data.
struct APIAnswer {
  int64_t Code = 0;
  std::string Msg;
  nlohmann::json Data;
  nlohmann::json Raw;  ///< the whole answer object
};

/// Thread-safe; concurrent callers that need a token share one fetch.
class APIClient {
 public:
  explicit APIClient(APIClientOptions opts) : opts_(std::move(opts)) {}

  /// Sends body as JSON with the tenant token. Answers are decoded whatever their HTTP
  /// status; an empty body is nullopt. Transport failures and bodies that are not the
  /// platform's JSON are errors.
  std::expected<std::optional<APIAnswer>, base::Error> Call(const base::Context& ctx,
                                                            std::string_view method,
                                                            std::string_view pathAndQuery,
                                                            const nlohmann::json& body);

 private:
  std::expected<std::string, base::Error> token(const base::Context& ctx);
  std::expected<std::optional<APIAnswer>, base::Error> post(const base::Context& ctx,
                                                            std::string_view method,
                                                            std::string_view pathAndQuery,
                                                            const std::string& body,
                                                            const std::string& bearer);

  APIClientOptions opts_;
  std::mutex tokenMu_;  // held across a fetch, so callers share it
  std::string token_;
  base::TimeSource::TimePoint renewAt_{};
};

/// Percent-escapes a path segment (everything but unreserved characters).
std::string PathEscape(std::string_view s);

/// Reads a response body, failing when it is longer than limit.
std::expected<std::string, base::Error> ReadBounded(platform::HttpResponse& resp, size_t limit);

}  // namespace tarnwick::bot::feishu
