/*
 * Builds proxy choosers from HTTP_PROXY-style rules. RulesChooser parses the http and https proxy
 * values and the no-proxy list once. For each request it picks the proxy by the URL's scheme and
 * sends loopback hosts and no-proxy matches direct. WithDirectHosts wraps any chooser with hosts
 * that always go direct. Addresses are compared as 16-byte arrays, with IPv4 in the IPv4-mapped
 * IPv6 form, so one prefix routine serves both families.
 */
#include "netclient/proxy_rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/env.h"
#include "base/text.h"
#include "netclient/url.h"

namespace tarnwick::netclient {
namespace {

using Ip = std::array<uint8_t, 16>;

// The IPv4-mapped IPv6 prefix ::ffff:0:0/96; an IPv4 address fills the last four bytes.
constexpr Ip kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

bool isV4(const Ip& ip) {
  return std::equal(kV4Prefix.begin(), kV4Prefix.begin() + 12, ip.begin());
}

std::optional<Ip> parseIp(std::string_view s) {
  std::string text(s);
  Ip ip{};
  if (text.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, text.c_str(), ip.data()) != 1) return std::nullopt;
    return ip;
  }
  ip = kV4Prefix;
  if (inet_pton(AF_INET, text.c_str(), ip.data() + 12) != 1) return std::nullopt;
  return ip;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::optional<Ip> ip = parseIp(host);
  if (!ip) return false;
  if (isV4(*ip)) return (*ip)[12] == 127;
  Ip v6Loopback{};
  v6Loopback[15] = 1;
  return *ip == v6Loopback;
}

namespace {

bool prefixEqual(const Ip& a, const Ip& b, int bits) {
  // Compares the leading bits, most significant first. With bits 104, the twelve prefix bytes and
  // the first octet of an IPv4 address must agree.
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host:port" or "[v6]:port" split as the network layer does; nothing when there is no
// port or the brackets and colons do not fit.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  // "example.com:8080" gives ("example.com", "8080"), "[::1]:443" gives ("::1", "443") and "host:"
  // gives an empty port. A bare "::1" gives nothing because its host part would hold a colon.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t afterHost = 0;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    // The closing bracket must sit just before the last colon, so "[::1]" alone, whose last colon
    // is inside the brackets, is not split.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = s.substr(1, close - 1);
    afterHost = close + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // A second "[" or a "]" after the host makes the whole entry unsplittable.
  if (s.find('[', 1) != std::string_view::npos) return std::nullopt;
  if (s.substr(afterHost).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{host, s.substr(colon + 1)};
}

}  // namespace

// "10.0.0.0/8" or "fd00::/8".
std::optional<NoProxyList::CidrEntry> NoProxyList::parseCidr(std::string_view e) {
  size_t slash = e.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Ip> net = parseIp(e.substr(0, slash));
  std::string_view bits = e.substr(slash + 1);
  // Allowing at most three digits keeps atoi in range before the family limit is checked.
  if (!net || !allDigits(bits) || bits.size() > 3) return std::nullopt;
  bool v4 = e.substr(0, slash).find(':') == std::string_view::npos;
  int n = std::atoi(std::string(bits).c_str());
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return CidrEntry{*net, v4 ? n + 96 : n, v4};
}

// Entries are split on commas, trimmed, lower-cased, and skipped when blank. Each is tried as a
// CIDR, then as an IP with an optional port, then as a domain with an optional port.
NoProxyList::NoProxyList(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view raw =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string entry = base::AsciiLower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    // "*" makes every host match and stops parsing, so entries after it are never read.
    if (entry == "*") {
      all_ = true;
      return;
    }
    std::string_view e = entry;
    if (std::optional<CidrEntry> cidr = parseCidr(e)) {
      cidrs_.push_back(*cidr);
      continue;
    }
    std::string_view host = e, port;
    if (auto hp = splitHostPort(e)) {
      // An entry such as ":80", whose host is empty, is skipped.
      if (hp->first.empty()) continue;
      host = hp->first;
      port = hp->second;
    }
    if (std::optional<Ip> ip = parseIp(host)) {
      ips_.push_back({*ip, std::string(port)});
      continue;
    }
    // "example.com" matches itself and its subdomains, while ".example.com" and "*.example.com"
    // match only subdomains. All three are stored as the suffix ".example.com".
    if (host.starts_with("*.")) host.remove_prefix(1);
    bool matchBare = host[0] != '.';
    std::string suffix = matchBare ? "." + std::string(host) : std::string(host);
    domains_.push_back({std::move(suffix), std::string(port), matchBare});
  }
}

bool NoProxyList::Matches(std::string_view host, std::string_view port) const {
  if (all_) return true;
  // IP entries need the exact address and, when they name a port, that port as text. CIDR entries
  // match only within the same family.
  if (std::optional<Ip> ip = parseIp(host)) {
    for (const IpEntry& e : ips_) {
      if (e.ip == *ip && (e.port.empty() || e.port == port)) return true;
    }
    for (const CidrEntry& c : cidrs_) {
      if (c.v4 == isV4(*ip) && prefixEqual(c.net, *ip, c.bits)) return true;
    }
  }
  // Domain suffixes are checked for every host, IP literals included. Ports are compared as text,
  // so callers pass the scheme's default port when the URL has none.
  for (const DomainEntry& d : domains_) {
    bool hit =
        host.ends_with(d.suffix) || (d.matchBare && host == std::string_view(d.suffix).substr(1));
    if (hit && (d.port.empty() || d.port == port)) return true;
  }
  return false;
}

namespace {

std::string firstEnv(const char* upper, const char* lower) {
  // The upper-case name is read first. An empty variable counts as unset, so an empty HTTP_PROXY
  // lets http_proxy through.
  for (const char* name : {upper, lower}) {
    if (std::string v = base::env::Get(name); !v.empty()) return v;
  }
  return "";
}

constexpr std::string_view kProxySchemes[] = {"http", "https", "socks5", "socks5h"};

// A proxy value as a URL for the client. A value without a scheme ("proxy:3128") means
// an HTTP proxy. Errors show the value without its password.
std::expected<std::string, base::Error> proxyURL(std::string_view value, std::string_view source) {
  // An empty value means no proxy.
  if (value.empty()) return std::string();
  std::expected<Url, std::string> url = ParseUrl(value);
  // Only a value written without "://" gets the default scheme; retrying others would
  // turn a broken URL into a nonsense one ("http://http://...").
  bool noScheme = value.find("://") == std::string_view::npos;
  if (noScheme && (!url || url->scheme.empty() || url->host.empty())) {
    if (auto withScheme = ParseUrl("http://" + std::string(value))) url = std::move(withScheme);
  }
  // Errors quote the value through RedactURLText, as in the parse error above.
  std::string shown = base::GoQuote(RedactURLText(value));
  if (!url) {
    return base::Fail(base::NewError(
        fmt::format("invalid proxy address {} in {}: {}", shown, source, url.error())));
  }
  if (std::find(std::begin(kProxySchemes), std::end(kProxySchemes), url->scheme) ==
      std::end(kProxySchemes)) {
    return base::Fail(base::NewError(
        fmt::format("unsupported proxy scheme {} in {}", base::GoQuote(url->scheme), source)));
  }
  if (url->Hostname().empty()) {
    return base::Fail(base::NewError(
        fmt::format("invalid proxy address {} in {}: host is required", shown, source)));
  }
  return url->String();
}

// Parse results are kept as they are, errors included, so a bad proxy value fails only the
// requests that would use it.
struct RulesState {
  std::expected<std::string, base::Error> http;
  std::expected<std::string, base::Error> https;
  NoProxyList noProxy;
};

// Only reached for http and https, so anything other than "https" gets http's port 80.
std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

ProxyRules RulesFromEnvironment() {
  ProxyRules rules;
  // The upper-case variable wins over the lower-case one for each of the three settings.
  rules.httpProxy = firstEnv("HTTP_PROXY", "http_proxy");
  rules.httpsProxy = firstEnv("HTTPS_PROXY", "https_proxy");
  rules.noProxy = firstEnv("NO_PROXY", "no_proxy");
  return rules;
}

platform::ProxyChooser RulesChooser(const ProxyRules& rules) {
  // Parsed once per chooser and held through a const shared pointer, so copies of the chooser
  // share the parsed state.
  auto state = std::make_shared<const RulesState>(
      RulesState{proxyURL(rules.httpProxy, rules.httpSource),
                 proxyURL(rules.httpsProxy, rules.httpsSource), NoProxyList(rules.noProxy)});
  return [state](const platform::HttpRequest& req) -> std::expected<std::string, base::Error> {
    std::expected<Url, std::string> url = ParseUrl(req.url);
    if (!url) {
      return base::Fail(base::NewError(
          fmt::format("parse {}: {}", base::GoQuote(RedactURLText(req.url)), url.error())));
    }
    const std::expected<std::string, base::Error>* proxy = nullptr;
    if (url->scheme == "https") {
      proxy = &state->https;
    } else if (url->scheme == "http") {
      proxy = &state->http;
    } else {
      // Schemes other than http and https always go direct.
      return std::string();
    }
    // An empty configured proxy sends the request direct before any host check.
    if (proxy->has_value() && (*proxy)->empty()) return std::string();
    std::string host = base::AsciiLower(url->Hostname());
    std::string port = url->Port().empty() ? defaultPort(url->scheme) : url->Port();
    // Loopback hosts and no-proxy matches go direct even when the proxy value is an error, so that
    // error surfaces only for hosts that would use the proxy.
    if (IsLoopbackHost(host) || state->noProxy.Matches(host, port)) return std::string();
    // Returns the stored result, which is either the proxy URL or its parse error.
    return *proxy;
  };
}

platform::ProxyChooser WithDirectHosts(platform::ProxyChooser base,
                                       const std::vector<std::string>& hosts) {
  // An empty chooser already sends everything direct, so it is returned unchanged and the direct
  // hosts add nothing.
  if (!base) return base;
  std::vector<std::string> direct;
  for (const std::string& h : hosts) {
    std::string host = base::AsciiLower(base::TrimSpace(h));
    if (!host.empty()) direct.push_back(std::move(host));
  }
  if (direct.empty()) return base;
  return [base = std::move(base), direct = std::move(direct)](
             const platform::HttpRequest& req) -> std::expected<std::string, base::Error> {
    if (std::expected<Url, std::string> url = ParseUrl(req.url)) {
      std::string host = base::AsciiLower(url->Hostname());
      for (const std::string& d : direct) {
        // A host matches at a dot boundary: direct host "example.com" covers "api.example.com" but
        // not "badexample.com".
        if (host == d || (host.size() > d.size() && host.ends_with(d) &&
                          host[host.size() - d.size() - 1] == '.')) {
          return std::string();
        }
      }
    }
    // URLs that do not parse fall through to the wrapped chooser, which decides them.
    return base(req);
  };
}

}  // namespace tarnwick::netclient
