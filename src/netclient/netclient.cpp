/*
 * Turns a ProxySpec into a per-request proxy chooser and installs it in an HTTP client.
 * baseChooser picks the chooser for the normalized mode and ProxyFunc layers the direct hosts on
 * top. NewTransport then copies the time limits and that chooser into the client options. Validate
 * and Summary go through the same parsing as the client. A spec Validate accepts therefore passes
 * the same checks when a client is built, and Summary shows a custom proxy only when those checks
 * pass.
 */
#include "netclient/netclient.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "netclient/proxy_rules.h"
#include "netclient/url.h"
#include "sysproxy/sysproxy.h"

namespace tarnwick::netclient {
namespace {

using base::Error;
using base::Fail;
using base::NewError;

bool isProxyScheme(std::string_view scheme) {
  // The four schemes accepted for a custom proxy, whether it is given as a URL or as a type.
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

std::expected<Url, Error> customFromURL(std::string_view raw) {
  std::expected<Url, std::string> url = ParseUrl(raw);
  if (!url) {
    // The cause quotes the text; a password in it is left out.
    Error cause =
        NewError(fmt::format("parse {}: {}", base::GoQuote(RedactURLText(raw)), url.error()));
    return Fail(base::Wrap("network proxy_url", cause));
  }
  if (!isProxyScheme(url->scheme)) {
    return Fail(
        NewError(fmt::format("network proxy_url scheme {}: must be http|https|socks5|socks5h",
                             base::GoQuote(url->scheme))));
  }
  if (url->Hostname().empty()) return Fail(NewError("network proxy_url host is required"));
  return std::move(*url);
}

// The custom proxy of spec as a URL, or the first problem with its settings.
std::expected<Url, Error> customProxyURL(const ProxySpec& spec) {
  std::string_view raw = base::TrimSpace(spec.URL);
  // A non-blank URL wins, and the separate Type, Server and Port fields are then not checked at
  // all.
  if (!raw.empty()) return customFromURL(raw);

  std::string type = base::AsciiLower(base::TrimSpace(spec.Type));
  // A blank type means "http", and "SOCKS5" passes as "socks5" because the type is lower-cased
  // before the check.
  if (type.empty()) type = "http";
  if (!isProxyScheme(type)) {
    return Fail(NewError(fmt::format("network proxy type {}: must be http|https|socks5|socks5h",
                                     base::GoQuote(spec.Type))));
  }
  std::string server(base::TrimSpace(spec.Server));
  if (server.empty())
    return Fail(NewError("network proxy server is required when proxy_mode = custom"));
  // The port is required, with no per-scheme default for the separate fields.
  if (spec.Port < 1 || spec.Port > 65535)
    return Fail(NewError("network proxy port must be 1..65535"));

  Url url;
  url.scheme = type;
  // An IPv6 literal needs brackets before the port (unless it already has them).
  bool bracket = server.find(':') != std::string::npos && !server.starts_with("[");
  url.host =
      bracket ? fmt::format("[{}]:{}", server, spec.Port) : fmt::format("{}:{}", server, spec.Port);
  // The server is written into the URL as it is, so it must be a host the HTTP library
  // accepts; a pasted "user:password@host" shows only its user name.
  if (auto ok = CheckHost(url.host); !ok) {
    return Fail(NewError(fmt::format("network proxy server {}: {}",
                                     base::GoQuote(RedactURLText(server)), ok.error())));
  }
  // A password without a user name is dropped.
  if (!spec.Username.empty()) {
    url.user = spec.Username;
    if (!spec.Password.empty()) url.password = spec.Password;
  }
  return url;
}

// "auto": the proxy variables first; what they leave direct asks the system's settings,
// except loopback hosts, which never use a proxy.
platform::ProxyChooser autoChooser() {
  // The environment rules are read once, when the chooser is built, not on each request.
  platform::ProxyChooser env = RulesChooser(RulesFromEnvironment());
  return [env](const platform::HttpRequest& req) -> std::expected<std::string, Error> {
    std::expected<std::string, Error> answer = env(req);
    // An error or a proxy from the environment rules is final. Only an empty answer, meaning
    // direct, goes on to the system settings.
    if (!answer || !answer->empty()) return answer;
    std::expected<Url, std::string> url = ParseUrl(req.url);
    if (!url || IsLoopbackHost(base::AsciiLower(url->Hostname()))) return std::string();
    // A failed system lookup sends the request direct.
    return sysproxy::ForURL(req.url).value_or("");
  };
}

// The chooser of the mode alone; an empty function for "off".
std::expected<platform::ProxyChooser, Error> baseChooser(const ProxySpec& spec) {
  // Any mode text other than "off", "env" or "custom" falls through to auto.
  std::string mode = NormalizeMode(spec.Mode);
  if (mode == "off") return platform::ProxyChooser();
  if (mode == "env") return RulesChooser(RulesFromEnvironment());
  if (mode == "custom") {
    std::expected<Url, Error> url = customProxyURL(spec);
    if (!url) return Fail(url.error());
    ProxyRules rules;
    // One custom proxy serves both http and https requests, with NoProxy as its bypass list; the
    // source strings name it in later error messages.
    rules.httpProxy = rules.httpsProxy = url->String();
    rules.noProxy = std::string(base::TrimSpace(spec.NoProxy));
    rules.httpSource = rules.httpsSource = "the custom proxy";
    return RulesChooser(rules);
  }
  return autoChooser();
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  std::string m = base::AsciiLower(base::TrimSpace(mode));
  if (m == "env" || m == "off" || m == "custom") return m;
  return "auto";
}

std::expected<platform::ProxyChooser, Error> ProxyFunc(const ProxySpec& spec) {
  std::expected<platform::ProxyChooser, Error> chooser = baseChooser(spec);
  if (!chooser) return chooser;
  // For "off" the empty function passes through WithDirectHosts unchanged, so every request stays
  // direct.
  return WithDirectHosts(std::move(*chooser), spec.DirectHosts);
}

std::expected<std::shared_ptr<platform::HttpClient>, Error> NewTransport(
    std::chrono::milliseconds dialTimeout, std::chrono::milliseconds keepAlive,
    std::chrono::milliseconds tlsHandshakeTimeout, std::chrono::milliseconds responseHeaderTimeout,
    const ProxySpec& spec) {
  // The chooser is built before any client, so invalid custom settings fail without creating one.
  std::expected<platform::ProxyChooser, Error> chooser = ProxyFunc(spec);
  if (!chooser) return Fail(chooser.error());
  platform::HttpClientOptions options;
  options.timeouts.connect = dialTimeout;
  options.timeouts.keepAlive = keepAlive;
  options.timeouts.tlsHandshake = tlsHandshakeTimeout;
  options.timeouts.responseHeader = responseHeaderTimeout;
  options.proxy = std::move(*chooser);
  return platform::NewHttpClient(std::move(options));
}

std::expected<std::shared_ptr<platform::HttpClient>, Error> NewHTTPClient(
    std::chrono::milliseconds dialTimeout, std::chrono::milliseconds keepAlive,
    std::chrono::milliseconds tlsHandshakeTimeout, std::chrono::milliseconds responseHeaderTimeout,
    const ProxySpec& spec) {
  return NewTransport(dialTimeout, keepAlive, tlsHandshakeTimeout, responseHeaderTimeout, spec);
}

base::Status Validate(const ProxySpec& spec) {
  // Builds and discards the chooser. Proxy variables that do not parse surface only on requests,
  // because RulesChooser keeps their errors instead of failing.
  std::expected<platform::ProxyChooser, Error> chooser = ProxyFunc(spec);
  if (!chooser) return Fail(chooser.error());
  return {};
}

std::string Summary(const ProxySpec& spec) {
  std::string mode = NormalizeMode(spec.Mode);
  if (mode == "env") return "env";
  if (mode == "off") return "off (direct)";
  if (mode == "custom") {
    std::expected<Url, Error> url = customProxyURL(spec);
    // An invalid custom proxy shows no detail of its failure here; Validate returns it.
    if (!url) return "custom (invalid)";
    return "custom (" + url->Redacted() + ")";
  }
  return "auto (env)";
}

}  // namespace tarnwick::netclient
