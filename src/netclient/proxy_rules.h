// The conventional proxy-variable rules (HTTP_PROXY, HTTPS_PROXY, NO_PROXY) as a chooser,
// and the matcher of NO_PROXY lists.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http.h"

namespace tarnwick::netclient {

/// A NO_PROXY list: comma-separated entries, each "*" (everything), an IP address, a CIDR
/// block, a domain ("example.com" matches it and its subdomains, ".example.com" and
/// "*.example.com" only the subdomains), optionally with ":port".
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list);
  /// True when host (lower case, no brackets) with port (digits) goes direct.
  bool Matches(std::string_view host, std::string_view port) const;

 private:
  using Ip = std::array<uint8_t, 16>;  // IPv4 held as ::ffff:a.b.c.d
  struct IpEntry {
    Ip ip;
    std::string port;
  };
  struct CidrEntry {
    Ip net;
    int bits;  // prefix length counted over the 16 bytes
    bool v4;
  };
  struct DomainEntry {
    std::string suffix;  // always begins with "."
    std::string port;
    bool matchBare;  // "example.com" also matches "example.com" itself
  };
  static std::optional<CidrEntry> parseCidr(std::string_view entry);
  bool all_ = false;
  std::vector<IpEntry> ips_;
  std::vector<CidrEntry> cidrs_;
  std::vector<DomainEntry> domains_;
};

/// True for "localhost" and loopback addresses (127.0.0.0/8, ::1), which never use a proxy.
bool IsLoopbackHost(std::string_view host);

/// Proxy URLs and exclusions fixed at construction; the chooser holds only these values
/// and is safe to call from any thread.
struct ProxyRules {
  std::string httpProxy;   ///< for plain requests; empty for none
  std::string httpsProxy;  ///< for TLS requests; empty for none
  std::string noProxy;
  /// Names shown in errors about an unusable proxy value (the variable it came from).
  std::string httpSource = "HTTP_PROXY";
  std::string httpsSource = "HTTPS_PROXY";
};

/// The rules of the proxy variables, upper-case names first, read now.
ProxyRules RulesFromEnvironment();

/// A chooser over rules: loopback and localhost go direct; plain requests use the HTTP
/// proxy and TLS requests the HTTPS proxy unless NO_PROXY excludes the host. A proxy
/// value that is not a usable URL fails the requests that would use it.
platform::ProxyChooser RulesChooser(const ProxyRules& rules);

/// Wraps base so that each of hosts, and every subdomain of it, goes direct. Returns base
/// unchanged when it is empty or no host is left after trimming.
platform::ProxyChooser WithDirectHosts(platform::ProxyChooser base,
                                       const std::vector<std::string>& hosts);

}  // namespace tarnwick::netclient
