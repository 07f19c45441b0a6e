#include "netclient/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace tarnwick::netclient {
namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isUnreserved(unsigned char c) {
  return isAlnum(c) || std::string_view("-._~").find(c) != std::string_view::npos;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validEscape(std::string_view s, size_t i) {
  return i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0;
}

// User names and passwords keep unreserved characters and sub-delimiters as they are.
bool shouldEscapeUserinfo(unsigned char c) {
  return !isUnreserved(c) && std::string_view("$&+,;=").find(c) == std::string_view::npos;
}

// Reasons quote the piece of text they complain about, unless that piece may belong to
// user information. The span that may is taken generously, as RedactURLText does (from
// "://" to the last "@"): a password holding an unencoded "/", "?" or "#" cuts the
// authority short, and its bytes then turn up as host, port, path or fragment.
class Reasons {
 public:
  explicit Reasons(std::string_view raw) {
    size_t sep = raw.find("://");
    size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    size_t at = raw.rfind('@');
    if (at != std::string_view::npos && at >= start) secret_ = raw.substr(start, at - start);
  }

  /// what + the quoted piece + after, or what + after + a note when the piece may be secret.
  /// piece must be a view into the text the reasons were made for.
  std::string Quote(std::string_view what, std::string_view piece,
                    std::string_view after = "") const {
    if (maySpill(piece)) {
      return fmt::format(
          "{}{} (not shown: it may be part of a password; write / ? # @ % in a "
          "password percent-encoded)",
          what, after);
    }
    return fmt::format("{} {}{}", what, base::GoQuote(piece), after);
  }

 private:
  bool maySpill(std::string_view piece) const {
    if (secret_.empty()) return false;
    auto begin = reinterpret_cast<uintptr_t>(secret_.data());
    auto end = begin + secret_.size();
    auto pieceBegin = reinterpret_cast<uintptr_t>(piece.data());
    return pieceBegin < end && pieceBegin + piece.size() > begin;
  }

  std::string_view secret_;
};

std::expected<std::string, std::string> unescape(std::string_view s, const Reasons& why) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (!validEscape(s, i)) return std::unexpected(why.Quote("invalid URL escape", s.substr(i, 3)));
    out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// A port the HTTP library accepts: at most 65535 (leading zeros allowed).
bool portInRange(std::string_view colonPort) {
  std::string_view digits = colonPort.substr(std::min<size_t>(1, colonPort.size()));
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.size() > 5) return false;
  return digits.empty() || std::stoi(std::string(digits)) <= 65535;
}

// A registered name as the HTTP library accepts it: letters, digits, "-._~", non-ASCII
// bytes, and escapes of non-ASCII bytes or "%25". Punctuation such as "," or "!" is
// refused here, so the library never gets (and never quotes back) such a URL.
std::expected<void, std::string> checkHostName(std::string_view name, const Reasons& why) {
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (c == '%') {
      if (!validEscape(name, i) || (unhex(name[i + 1]) < 8 && name.substr(i, 3) != "%25")) {
        return std::unexpected(why.Quote("invalid URL escape", name.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    if (c >= 0x80 || isUnreserved(c)) continue;
    return std::unexpected(why.Quote("invalid character", name.substr(i, 1), " in host name"));
  }
  return {};
}

// "[address]" or "[address%25zone]" (also "%zone"): a valid IPv6 address, and a zone of
// unreserved characters.
std::expected<void, std::string> checkIPv6(std::string_view bracketed, const Reasons& why) {
  std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  size_t pct = inner.find('%');
  std::string address(inner.substr(0, pct));
  in6_addr parsed{};
  if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
    return std::unexpected(why.Quote("invalid IPv6 address", inner.substr(0, pct), " in host"));
  }
  if (pct == std::string_view::npos) return {};
  std::string_view zone = inner.substr(pct + (inner.substr(pct).starts_with("%25") ? 3 : 1));
  if (zone.empty() ||
      !std::all_of(zone.begin(), zone.end(), [](unsigned char c) { return isUnreserved(c); })) {
    return std::unexpected(why.Quote("invalid IPv6 zone", inner.substr(pct), " in host"));
  }
  return {};
}

std::expected<void, std::string> checkHost(std::string_view host, const Reasons& why) {
  std::string_view name = host, colonPort;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    name = host.substr(0, close + 1);
    colonPort = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort) || !portInRange(colonPort)) {
    return std::unexpected(why.Quote("invalid port", colonPort, " after host"));
  }
  return name.starts_with('[') ? checkIPv6(name, why) : checkHostName(name, why);
}

std::expected<void, std::string> parseAuthority(std::string_view authority, Url& url,
                                                const Reasons& why) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto ok = checkHost(host, why); !ok) return ok;
  url.host = std::string(host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::unexpected("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), why);
  if (!user) return std::unexpected(user.error());
  url.user = *user;
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), why);
    if (!password) return std::unexpected(password.error());
    url.password = *password;
  }
  return {};
}

// Splits "scheme:rest". A text that does not start with a valid scheme has none.
std::expected<std::pair<std::string, std::string_view>, std::string> splitScheme(
    std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected("missing protocol scheme");
      return std::pair{base::AsciiLower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string(), raw};
}

}  // namespace

std::expected<Url, std::string> ParseUrl(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::unexpected("net/url: invalid control character in URL");
  }
  size_t hash = raw.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : raw.substr(hash + 1);
  std::string_view body = raw.substr(0, hash);
  Reasons why(raw);
  if (auto ok = unescape(fragment, why); !ok) return std::unexpected(ok.error());

  auto split = splitScheme(body);
  if (!split) return std::unexpected(split.error());
  Url url;
  url.scheme = std::move(split->first);
  std::string_view rest = split->second;
  std::string_view tail = hash == std::string_view::npos ? std::string_view() : raw.substr(hash);

  std::string_view path = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(path);
      url.rest = std::string(rest.substr(path.size())) + std::string(tail);
      return url;
    }
    if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view afterSlashes = rest.substr(2);
    size_t end = afterSlashes.find_first_of("/?");
    std::string_view authority = afterSlashes.substr(0, end);
    if (auto ok = parseAuthority(authority, url, why); !ok) return std::unexpected(ok.error());
    rest = end == std::string_view::npos ? std::string_view() : afterSlashes.substr(end);
    path = rest.substr(0, rest.find('?'));
  }
  if (auto ok = unescape(path, why); !ok) return std::unexpected(ok.error());
  url.rest = std::string(rest) + std::string(tail);
  return url;
}

std::expected<void, std::string> CheckHost(std::string_view host) {
  return checkHost(host, Reasons(host));
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string EscapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!shouldEscapeUserinfo(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

std::string format(const Url& url, bool withPassword, bool dropEmptyUser) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.opaque.empty()) return out + url.opaque + url.rest;
  bool withUser = url.user && !(dropEmptyUser && url.user->empty());
  if (!url.host.empty() || withUser) {
    out += "//";
    if (withUser) {
      out += EscapeUserinfo(*url.user);
      if (withPassword && url.password) out += ":" + EscapeUserinfo(*url.password);
      out += "@";
    }
    out += url.host;
  }
  return out + url.rest;
}

}  // namespace

std::string Url::String() const { return format(*this, true, false); }

std::string Url::Redacted() const { return format(*this, false, true); }

std::string RedactURLText(std::string_view raw) {
  // Errors quote texts that did not parse, so the user information is found generously:
  // everything between "://" (or the start) and the last "@".
  size_t sep = raw.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  std::string_view userinfo = raw.substr(start, at - start);
  std::string_view user = userinfo.substr(0, userinfo.find(':'));
  std::string out(raw.substr(0, start));
  if (!user.empty()) out += std::string(user) + "@";
  out += raw.substr(at + 1);
  return out;
}

}  // namespace tarnwick::netclient
