/*
 * Splits request and proxy URLs into scheme, host, port, Host-header authority and request target.
 * ParseRequestUrl and ParseProxyUrl each check the scheme and reject control bytes, then pass what
 * follows the "//" to parseRest. parseRest decodes user information, checks host and port, and
 * builds the target with bytes 0x80 and up percent-encoded. RedactUrl and PasswordOf work on the
 * raw text, so they also handle a URL that does not parse.
 */
#include "platform/http_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace tarnwick::platform::detail {

using base::Error;
using base::ErrorKind;
using base::Fail;

namespace {

/// The byte of the escape "%XY" at s[i], or -1 when s[i] does not start one.
int escapedByte(std::string_view s, size_t i) {
  // A '%' with fewer than two bytes after it is no escape: "%4" at the end gives -1, and "%41"
  // gives 65.
  if (s[i] != '%' || i + 2 >= s.size()) return -1;
  const int hi = base::HexDigitValue(s[i + 1]);
  const int lo = base::HexDigitValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (escapedByte(s, i) < 0) return false;
    i += 2;
  }
  return true;
}

bool isHostByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c >= 0x80;
}

int defaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 80;
}

Error invalid(std::string_view what) {
  return base::NewError(fmt::format("invalid URL: {}", what), ErrorKind::kGeneric);
}

/// The scheme before "://", or before the first ':' of a URL without "//" ("mailto:x").
std::string schemeOf(std::string_view url) {
  // A URL with no ':', or one starting with ':', yields "", which ParseRequestUrl rejects.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string_view s = url.substr(0, colon);
  bool ok = std::isalpha(static_cast<unsigned char>(s[0])) &&
            std::all_of(s.begin(), s.end(), [](unsigned char c) {
              return std::isalnum(c) || c == '+' || c == '-' || c == '.';
            });
  return ok ? base::AsciiLower(s) : "";
}

/// Parses what follows "scheme://".
std::expected<ParsedUrl, Error> parseRest(std::string scheme, std::string_view rest) {
  ParsedUrl u;
  u.scheme = std::move(scheme);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  // The last '@' ends the user information, so "u:p@x@h" gives password "p@x" and host "h". Only
  // the first ':' splits user from password, so "u:a:b" gives password "a:b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (!validEscapes(userinfo)) return Fail(invalid("invalid escape in user information"));
    size_t colon = userinfo.find(':');
    // user is set, possibly empty, whenever an '@' is present; password stays empty without a ':'.
    u.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) u.password = PercentDecode(userinfo.substr(colon + 1));
  }
  std::string_view portText;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(invalid("bad IPv6 address"));
    u.host = std::string(authority.substr(1, close - 1));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, u.host.c_str(), &a6) != 1) return Fail(invalid("bad IPv6 address"));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Fail(invalid("bad port number"));
    if (!after.empty()) portText = after.substr(1);
  } else {
    // Without brackets, the last ':' starts the port, and the host check then rejects any ':' left
    // in the host.
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (!std::all_of(u.host.begin(), u.host.end(),
                     [](char c) { return isHostByte(static_cast<unsigned char>(c)); })) {
      return Fail(invalid("bad hostname"));
    }
  }
  if (u.host.empty()) return Fail(invalid("no host"));
  u.port = defaultPort(u.scheme);
  // Only a bracketed IPv6 host can hold ':', and it is bracketed again for the authority:
  // "[::1]:8080" gives host "::1" and authority "[::1]:8080".
  std::string hostText = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  u.authority = hostText;
  if (!portText.empty()) {
    // At most five digits keeps stoi in range; "0" and "70000" then fail the range check.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) {
      return Fail(invalid("bad port number"));
    }
    int port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return Fail(invalid("bad port number"));
    if (port != u.port) u.authority += fmt::format(":{}", port);
    u.port = port;
  }
  path = path.substr(0, path.find('#'));
  if (!validEscapes(path)) return Fail(invalid("invalid escape in path"));
  if (path.empty() || path.front() != '/') u.target = "/";
  for (unsigned char c : path) {
    if (c >= 0x80) {
      u.target += fmt::format("%{:02X}", c);
    } else {
      u.target += static_cast<char>(c);
    }
  }
  return u;
}

bool hasControl(std::string_view url) {
  return std::any_of(url.begin(), url.end(),
                     [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unlike validEscapes, this never fails: "%zz" is copied through, and "%00" becomes a NUL
    // byte.
    if (const int b = escapedByte(s, i); b >= 0) {
      out += static_cast<char>(b);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::expected<ParsedUrl, Error> ParseRequestUrl(std::string_view url) {
  std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return Fail(base::NewError(fmt::format("unsupported protocol scheme {}", base::GoQuote(scheme)),
                               ErrorKind::kGeneric));
  }
  if (url.find('\0') != std::string_view::npos || hasControl(url)) {
    return Fail(invalid("malformed input"));
  }
  // Lowercasing keeps the scheme's length, so this skips exactly the original scheme and its ':'.
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return Fail(invalid("no host"));
  return parseRest(std::move(scheme), rest.substr(2));
}

std::expected<ParsedUrl, Error> ParseProxyUrl(std::string_view url) {
  std::string scheme = "http";
  std::string_view rest = url;
  // Without "://" the whole text is host and port, read as http: "proxy:3128" gives host "proxy"
  // and port 3128.
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = base::AsciiLower(url.substr(0, sep));
    rest = url.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Fail(invalid("unsupported proxy scheme"));
  }
  if (hasControl(url)) return Fail(invalid("malformed input"));
  auto u = parseRest(std::move(scheme), rest);
  if (u && u->target != "/") return Fail(invalid("a proxy URL has no path"));
  return u;
}

std::string RedactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string_view PasswordOf(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  std::string_view userinfo = url.substr(start, at - start);
  size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
}

}  // namespace tarnwick::platform::detail
