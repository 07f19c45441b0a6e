// The address-guarded HTTP client of the web tools: every connection of every request and
// redirect hop is made by our own dial, which refuses internal addresses (loopback,
// private, link-local, 0.0.0.0/8, shared address space) directly, through an HTTP
// CONNECT proxy and through SOCKS5. Connections are never reused, so the guard sees each.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/netclient.h"
#include "platform/http.h"

namespace tarnwick::tool::builtin {

/// The time limit of a web call, of the client and of every connect.
inline constexpr std::chrono::seconds kWebTimeout{15};

/// How the web tools reach the network. Tests replace the resolver and the TCP connect;
/// the defaults use the system resolver and plain sockets.
struct WebNet {
  /// Every address of host (IPv4 and IPv6), in resolver order, as literal texts.
  std::function<std::expected<std::vector<std::string>, base::Error>(const base::Context&,
                                                                     const std::string& host)>
      resolve;
  /// A TCP connection to a literal address, within the connect time limit.
  std::function<std::expected<int, base::Error>(const base::Context&, const std::string& ip,
                                                int port)>
      connect;
  /// CA certificates for TLS peers; empty means the system's.
  std::string caFile;
  /// The address test; empty means blockedFetchIP.
  std::function<bool(const std::string& ip)> blocked;
  /// Through a proxy, also resolve a target given by name and judge all its addresses
  /// before the proxy is contacted; the proxy is then asked for the first address, so
  /// the name is not resolved a second time.
  bool resolveProxiedTargets = false;
  /// Judge the proxy's own addresses too: a proxy on an internal address fails every
  /// request.
  bool judgeProxyAddress = false;
};

/// The system resolver and sockets.
WebNet DefaultWebNet();

/// Whether an address is one the web tools refuse; an IPv4 address in IPv6 form is judged
/// as IPv4. A text that is not an address is not blocked.
bool blockedFetchIP(const std::string& ip);

/// The guarded direct dial: every address of host is resolved and judged, then the first
/// one is connected. A literal address stands for itself.
std::expected<int, base::Error> guardedDial(const base::Context& ctx, const WebNet& net,
                                            const std::string& host, int port);

/// The proxy URL for one request under spec ("" for direct).
std::expected<std::string, base::Error> proxyURLFor(const netclient::ProxySpec& spec,
                                                    const platform::HttpRequest& req);

/// Sends one request through the guard: the proxy chosen for it by spec, a fresh
/// connection made by the guarded dial. Redirects are not followed.
std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> guardedDo(
    const base::Context& ctx, const WebNet& net, const netclient::ProxySpec& spec,
    const platform::HttpRequest& req);

/// Sends req and follows redirects one hop at a time (at most 10, the headers sent again
/// on each), every hop through guardedDo.
std::expected<std::unique_ptr<platform::HttpResponse>, base::Error> guardedFetch(
    const base::Context& ctx, const WebNet& net, const netclient::ProxySpec& spec,
    platform::HttpRequest req);

/// The status text of a code: "404 Not Found"; the code alone for an unknown one.
std::string statusText(int code);

/// Resolves a redirect target against the URL it came from.
std::string resolveReference(const std::string& base, const std::string& ref);

}  // namespace tarnwick::tool::builtin
