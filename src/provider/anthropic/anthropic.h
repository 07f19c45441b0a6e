// The "anthropic" provider kind: a client of the Anthropic messages interface with a
// streamed answer, for Anthropic's own service or any service compatible with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tarnwick::provider::anthropic {

inline constexpr std::string_view kKind = "anthropic";
/// Anthropic's public API endpoint, used when no base URL is configured.
inline constexpr std::string_view kPublicBaseURL = "https://api.anthropic.com";
/// The interface version every request names.
inline constexpr std::string_view kAPIVersion = "2023-06-01";

/// Adds the "anthropic" kind to the provider registry. Called once from start-up code (and
/// from tests after resetting the registry); a second call stops the program.
void Register();

/// Construction knobs that the Config does not carry.
struct Options {
  /// Time without a line of data after which a stream is given up; <= 0 means 120 s.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  /// The service used when the configured base URL is empty or only "/v1"; a setting so
  /// that a deployment or a test can point it elsewhere.
  std::string defaultBaseURL{kPublicBaseURL};
};

/// The kind's factory: reads the Config (Extra "api_key_env", "thinking", "effort" as
/// texts and "proxy_spec" as a ProxySpec) and builds the client with its own HTTP client.
/// Fails when the model is empty or the proxy settings are invalid.
std::expected<std::shared_ptr<Provider>, base::Error> New(const Config& cfg);
/// New with explicit options (tests use a short idle limit and a local default service).
std::expected<std::shared_ptr<Provider>, base::Error> NewWithOptions(const Config& cfg,
                                                                     const Options& opts);

/// The base URL requests go to: configured (or fallback when empty) without trailing "/"
/// and without one trailing "/v1"; fallback when nothing is left.
std::string normalizeBaseURL(std::string_view configured, std::string_view fallback);

}  // namespace tarnwick::provider::anthropic
