#include "provider/retry.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "provider/provider.h"
#include "provider/stream_reader.h"

namespace tarnwick::provider {

namespace {

const base::ContextKey<RetryNotify> kNotifyKey{"retry-notify"};
const base::ContextKey<RetrySleeper> kSleeperKey{"retry-sleeper"};

constexpr size_t kMaxErrorBody = 4096;
// An error body is read for at most this long in all, and past the kept bytes only when
// what is left is small (Finish's limit), so a body that never ends cannot hold the turn.
constexpr std::chrono::seconds kErrorBodyTime{10};
constexpr std::chrono::milliseconds kMaxDelay{15'000};

int jitterMs() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 249)(rng);
}

// Keeps the first 4,096 bytes of an error body and drains a short rest so the connection
// can be reused; a longer or slower rest drops the connection instead. Read errors, the
// time limit and the end of ctx only end the reading.
std::string readErrorBody(const base::Context& ctx, platform::HttpResponse& resp) {
  const auto deadline = base::Clock::now() + kErrorBodyTime;
  std::string kept;
  {
    // Never told of activity: closes the body once the time is up or ctx ends.
    IdleWatchdog limit(resp, kErrorBodyTime, ctx);
    while (kept.size() < kMaxErrorBody) {
      auto chunk = resp.Read(kMaxErrorBody - kept.size());
      if (!chunk) break;
      kept += *chunk;
    }
    if (kept.size() >= kMaxErrorBody) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      resp.Finish(std::max(left, std::chrono::milliseconds(0)));
    }
    limit.Stop();
  }
  resp.Close();
  return kept;
}

bool isRetryableStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

base::Context WithRetryNotify(const base::Context& ctx, RetryNotify fn) {
  if (!fn) return ctx;
  return ctx.WithValue(kNotifyKey, std::move(fn));
}

base::Context WithRetrySleeper(const base::Context& ctx, RetrySleeper fn) {
  if (!fn) return ctx;
  return ctx.WithValue(kSleeperKey, std::move(fn));
}

int64_t parseRetryAfter(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.starts_with('+')) v.remove_prefix(1);  // a sign is allowed, as for any whole number
  if (v.empty()) return -1;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

std::chrono::milliseconds backoffDelay(int attempt, int64_t hintSeconds) {
  if (hintSeconds > 0) {
    if (hintSeconds >= kMaxDelay.count() / 1000) return kMaxDelay;
    return std::chrono::milliseconds(hintSeconds * 1000);
  }
  std::chrono::milliseconds d{500};
  for (int i = 1; i < attempt && d < kMaxDelay; ++i) d *= 2;
  if (d > kMaxDelay) d = kMaxDelay;
  return d + std::chrono::milliseconds(jitterMs());
}

bool IsConnReset(const base::Error& err) {
  using base::ErrorKind;
  if (!err) return false;
  if (base::Is(err, ErrorKind::kCanceled) || base::Is(err, ErrorKind::kDeadlineExceeded)) {
    return false;
  }
  // The peer answered, but with bytes that break the protocol: not a dropped connection.
  if (platform::IsProtocolError(err)) return false;
  for (ErrorKind k : {ErrorKind::kEOF, ErrorKind::kUnexpectedEOF, ErrorKind::kClosed,
                      ErrorKind::kConnReset, ErrorKind::kConnAborted, ErrorKind::kNetwork}) {
    if (base::Is(err, k)) return true;
  }
  return false;
}

std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> SendWithRetry(
    const base::Context& ctx, platform::HttpClient& client, std::string_view providerName,
    std::string_view keyEnv, const RequestBuilder& build) {
  const RetryNotify* notify = ctx.Value(kNotifyKey);
  const RetrySleeper* sleeper = ctx.Value(kSleeperKey);
  base::Error lastErr;
  int64_t hint = -1;
  for (int i = 0; i <= kMaxRetries; ++i) {
    if (i > 0) {
      auto delay = backoffDelay(i, hint);
      if (notify && *notify) (*notify)(RetryInfo{i, kMaxRetries, delay, lastErr});
      base::Status slept = sleeper && *sleeper ? (*sleeper)(ctx, delay) : base::SleepFor(ctx, delay);
      if (!slept) return base::Fail(ctx.Err() ? ctx.Err() : slept.error());
    }
    auto req = build(ctx);
    if (!req) return base::Fail(base::Wrap(fmt::format("{}: build request", providerName), req.error()));
    auto resp = client.Do(ctx, *req);
    if (!resp) {
      base::Error wrapped = base::Wrap(fmt::format("{}: request failed", providerName), resp.error());
      // A response that broke the protocol would break it again: not retried.
      if (base::Is(resp.error(), base::ErrorKind::kCanceled) ||
          base::Is(resp.error(), base::ErrorKind::kDeadlineExceeded) ||
          platform::IsProtocolError(resp.error())) {
        return base::Fail(wrapped);
      }
      lastErr = wrapped;
      hint = -1;
      continue;
    }
    int status = (*resp)->Status();
    if (status == 200) return resp;
    std::string body = readErrorBody(ctx, **resp);
    hint = parseRetryAfter((*resp)->Headers().Get("Retry-After"));
    if (status == 401 || status == 403) {
      return base::Fail(base::MakeError<AuthError>(std::string(providerName), std::string(keyEnv), status));
    }
    base::Error apiErr = base::MakeError<APIError>(std::string(providerName), status,
                                                   std::string(base::TrimSpace(body)));
    if (!isRetryableStatus(status)) return base::Fail(apiErr);
    lastErr = apiErr;
  }
  return base::Fail(lastErr);
}

}  // namespace tarnwick::provider
