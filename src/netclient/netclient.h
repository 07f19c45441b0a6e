// Outbound HTTP clients built from proxy settings: per request, direct or through a proxy
// chosen by one of four modes, with hosts that always go direct.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http.h"

namespace tarnwick::netclient {

/// The proxy settings of one client.
struct ProxySpec {
  /// "auto" (the system's settings), "env" (proxy variables), "custom" or "off";
  /// read through NormalizeMode.
  std::string Mode;
  /// Custom proxy as one URL; when set it wins over Type, Server, Port, Username, Password.
  std::string URL;
  /// Custom mode only: hosts that bypass the custom proxy, in NO_PROXY syntax.
  std::string NoProxy;
  /// Custom proxy scheme when URL is empty: "http" (when empty), "https", "socks5", "socks5h".
  std::string Type;
  std::string Server;
  int Port = 0;
  std::string Username;
  /// Never shown: Summary and every error leave it out.
  std::string Password;
  /// Hosts that go direct in every mode that uses a proxy, with all their subdomains.
  std::vector<std::string> DirectHosts;
};

/// "env", "off" or "custom" when the trimmed, lower-cased text is one of them; else "auto".
std::string NormalizeMode(std::string_view mode);

/// The per-request proxy chooser of spec; an empty function (no chooser) sends every
/// request direct. Fails only for invalid custom settings.
std::expected<platform::ProxyChooser, base::Error> ProxyFunc(const ProxySpec& spec);

/// An HTTP client with the given time limits (zero keeps the client's default) and the
/// proxy chooser of spec installed. Requests have no overall time limit: callers bound
/// them with their contexts.
std::expected<std::shared_ptr<platform::HttpClient>, base::Error> NewTransport(
    std::chrono::milliseconds dialTimeout, std::chrono::milliseconds keepAlive,
    std::chrono::milliseconds tlsHandshakeTimeout, std::chrono::milliseconds responseHeaderTimeout,
    const ProxySpec& spec);

/// The client the rest of the program uses; the same as NewTransport.
std::expected<std::shared_ptr<platform::HttpClient>, base::Error> NewHTTPClient(
    std::chrono::milliseconds dialTimeout, std::chrono::milliseconds keepAlive,
    std::chrono::milliseconds tlsHandshakeTimeout, std::chrono::milliseconds responseHeaderTimeout,
    const ProxySpec& spec);

/// The error of the given proxy settings, if any.
base::Status Validate(const ProxySpec& spec);

/// One line for diagnostics: "env", "off (direct)", "auto (env)", "custom (<url without
/// password>)" or "custom (invalid)".
std::string Summary(const ProxySpec& spec);

}  // namespace tarnwick::netclient
