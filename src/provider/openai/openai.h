// The "openai" provider kind: a client of services that speak the chat-completions
// interface with server-sent events (the official gateway, MiniMax and any compatible
// service), and the model-list fetch used by configuration and setup.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tarnwick::provider::openai {

inline constexpr std::string_view kKind = "openai";

/// Adds the "openai" kind to the provider registry. Called once from start-up code (and
/// from tests after resetting the registry); a second call stops the program.
void Register();

/// Hosts of outside services whose dialect the client speaks. They are settings rather
/// than constants so that a deployment (or a test on 127.0.0.1) can point them elsewhere.
struct VendorHosts {
  /// The official gateway's API host; it and every host below it count as the gateway.
  std::string zelkHost;
  /// MiniMax's API hosts (matched exactly) and its domain (hosts below it match).
  std::vector<std::string> miniMaxHosts;
  std::string miniMaxDomain;
};

/// The built-in hosts.
VendorHosts DefaultVendorHosts();
/// The hosts in force; DefaultVendorHosts until SetVendorHosts is called.
VendorHosts CurrentVendorHosts();
/// Replaces the hosts in force. Meant for start-up code and tests; thread-safe.
void SetVendorHosts(VendorHosts hosts);

/// The GLM model ids of the official gateway (vendor prefix is the vendor's domain).
inline constexpr std::string_view kGlm51Model = "z.ai/glm-5.1";
inline constexpr std::string_view kGlm5Model = "z.ai/glm-5";

/// Models (lower case) for which a client on the gateway's host switches on the gateway's
/// own thinking mode.
const std::vector<std::string>& ZelkThinkingModels();
/// True when model, trimmed and lower-cased, is one of ZelkThinkingModels.
bool IsZelkThinkingModel(std::string_view model);

/// True when the URL's host is the gateway's API host or any host below it.
bool IsZelk(std::string_view baseURL);
/// True when the URL's host is a MiniMax API host or any host below MiniMax's domain.
bool IsMiniMax(std::string_view baseURL);
/// The host test behind both: host (lower case, no port) equal to one of hosts, or ending
/// in "." + domain. A URL that does not parse never matches.
bool matchesVendorHost(std::string_view baseURL, std::string_view domain,
                       const std::vector<std::string>& hosts);

/// Construction knobs that the Config does not carry.
struct Options {
  /// Time without a line of data after which a stream is given up; <= 0 means 120 s.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
};

/// The kind's factory: validates cfg, settles the reasoning mode and effort, and builds
/// the client with its own HTTP client (proxy settings from Extra "proxy_spec").
std::expected<std::shared_ptr<Provider>, base::Error> New(const Config& cfg);
/// New with explicit options (tests use a short idle limit).
std::expected<std::shared_ptr<Provider>, base::Error> NewWithOptions(const Config& cfg,
                                                                     const Options& opts);

/// Model ids offered at baseURL + "/models", sorted in byte order, empty ids dropped.
std::expected<std::vector<std::string>, base::Error> FetchModels(const base::Context& ctx,
                                                                 std::string_view baseURL,
                                                                 std::string_view apiKey);

/// A model list answered with a status other than 200.
struct ModelFetchStatusError final : base::ErrorData {
  ModelFetchStatusError(int status, std::string body) : Status(status), Body(std::move(body)) {}
  std::string message() const override;
  int Status;
  std::string Body;  // already cut by truncateFetchBody
};

/// True when err says the endpoint has no model list (404 or 405), so a caller may try
/// another URL.
bool IsModelFetchEndpointMiss(const base::Error& err);

/// An error body for messages: trimmed, and cut to 512 code points plus "..." when longer.
std::string truncateFetchBody(std::string_view body);

}  // namespace tarnwick::provider::openai
