#include "netclient/url.h"

#include "base/text.h"

namespace tarnwick::netclient {
namespace {

using base::GoQuote;

// Where a byte appears decides whether it may stand unescaped.
enum class Part { kHost, kUserinfo, kPath, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::kHost &&
      std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos) {
    return false;
  }
  if (std::string_view("-_.~").find(c) != std::string_view::npos) return false;
  if (std::string_view("$&+,/:;=?@").find(c) != std::string_view::npos) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserinfo:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kFragment:
        return false;
      case Part::kHost:
        break;
    }
  }
  if (part == Part::kFragment && std::string_view("!()*").find(c) != std::string_view::npos) {
    return false;
  }
  return true;
}

std::expected<std::string, std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return std::unexpected("invalid URL escape " + GoQuote(s.substr(i, 3)));
      }
      // In a host only non-ASCII bytes may be escaped (and "%25" for a zone).
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected("invalid URL escape " + GoQuote(s.substr(i, 3)));
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (part == Part::kHost && c < 0x80 && shouldEscape(c, part)) {
      return std::unexpected("invalid character " + GoQuote(s.substr(i, 1)) + " in host name");
    }
    out += static_cast<char>(c);
  }
  return out;
}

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

std::expected<void, std::string> checkHost(std::string_view host) {
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    colonPort = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return std::unexpected("invalid port " + GoQuote(colonPort) + " after host");
  }
  if (auto decoded = unescape(host, Part::kHost); !decoded) return std::unexpected(decoded.error());
  return {};
}

std::expected<void, std::string> parseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto ok = checkHost(host); !ok) return ok;
  url.host = std::string(host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::unexpected("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Part::kUserinfo);
  if (!user) return std::unexpected(user.error());
  url.user = *user;
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::kUserinfo);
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
  if (auto ok = unescape(fragment, Part::kFragment); !ok) return std::unexpected(ok.error());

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
    if (auto ok = parseAuthority(authority, url); !ok) return std::unexpected(ok.error());
    rest = end == std::string_view::npos ? std::string_view() : afterSlashes.substr(end);
    path = rest.substr(0, rest.find('?'));
  }
  if (auto ok = unescape(path, Part::kPath); !ok) return std::unexpected(ok.error());
  url.rest = std::string(rest) + std::string(tail);
  return url;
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
    if (!shouldEscape(c, Part::kUserinfo)) {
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
