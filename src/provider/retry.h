// Sending a provider request with retries: transport failures and "try again later"
// statuses are retried with capped exponential back-off or the service's Retry-After hint.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"

namespace tarnwick::provider {

inline constexpr int kMaxRetries = 10;  // 11 tries in all

/// The notice of one retry, given before its wait.
struct RetryInfo {
  int Attempt = 0;  // 1 for the first retry
  int Max = kMaxRetries;
  std::chrono::milliseconds Delay{0};
  base::Error Err;  // the failure of the try that just ended
};

using RetryNotify = std::function<void(const RetryInfo&)>;

/// A context carrying fn; an empty fn returns ctx unchanged.
base::Context WithRetryNotify(const base::Context& ctx, RetryNotify fn);

/// How the waits between tries are slept; tests carry their own in the context.
using RetrySleeper = std::function<base::Status(const base::Context&, std::chrono::milliseconds)>;
base::Context WithRetrySleeper(const base::Context& ctx, RetrySleeper fn);

using RequestBuilder =
    std::function<std::expected<platform::HttpRequest, base::Error>(const base::Context&)>;

/// Sends a fresh request from build per try, up to 11 tries. Returns the response of a 200
/// (body unread), an AuthError for 401/403, an APIError for other statuses, the wrapped
/// transport error, or the bare context error when the context ends during a wait.
std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> SendWithRetry(
    const base::Context& ctx, platform::HttpClient& client, std::string_view providerName,
    std::string_view keyEnv, const RequestBuilder& build);

/// True when err looks like a broken connection (end of input, closed, reset, aborted,
/// any network-layer failure); false for no error and for the context's own end.
bool IsConnReset(const base::Error& err);

/// The delay before retry attempt n (1..10) given a Retry-After hint in seconds (<= 0: none).
std::chrono::milliseconds backoffDelay(int attempt, int64_t hintSeconds);
/// Seconds from a Retry-After value; -1 when absent, negative or not a whole number.
int64_t parseRetryAfter(std::string_view value);

}  // namespace tarnwick::provider
