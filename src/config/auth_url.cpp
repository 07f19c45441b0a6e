#include "config/auth_url.h"

#include <string_view>

#include "netclient/url.h"

namespace tarnwick::config {

namespace {

// Which part of a URL a byte is escaped or unescaped for.
enum class Part { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isOneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether c must be written as %XX in the given part.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::kHost && isOneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (isOneOf(c, "-_.~")) return false;
  if (isOneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      case Part::kPath:
        return c == '?';
      case Part::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Part::kQueryComponent:
        return true;
      case Part::kFragment:
        return false;
      case Part::kHost:
        break;
    }
  }
  if (part == Part::kFragment && isOneOf(c, "!()*")) return false;
  return true;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, part)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<std::string, std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return std::unexpected("invalid URL escape");
      }
      // A host escapes only non-ASCII bytes (and "%" itself, for IPv6 zones).
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return std::unexpected("invalid URL escape in host");
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && part == Part::kQueryComponent) {
      out += ' ';
    } else {
      if (part == Part::kHost && c < 0x80 && shouldEscape(c, part)) {
        return std::unexpected("invalid character in host name");
      }
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether s is already a valid escaping of its part, so that it is written as it is.
bool validEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    if (isOneOf(c, "!$&'()*+,;=:@[]%")) continue;
    if (shouldEscape(c, part)) return false;
  }
  return true;
}

// A part held as written: itself when validly escaped, else its decoded bytes escaped.
std::string writtenPart(std::string_view raw, Part part) {
  if (validEncoded(raw, part)) return std::string(raw);
  auto decoded = unescape(raw, part);
  return escape(decoded ? *decoded : std::string(raw), part);
}

std::expected<std::string, std::string> parseHost(std::string_view host) {
  std::string_view colonPort;
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    colonPort = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!netclient::validOptionalPort(colonPort)) return std::unexpected("invalid port after host");
  return unescape(host, Part::kHost);
}

std::expected<void, std::string> parseAuthority(std::string_view authority, goURL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!netclient::validUserinfo(info)) return std::unexpected("invalid userinfo");
  size_t colon = info.find(':');
  auto user = unescape(info.substr(0, colon), Part::kUserPassword);
  if (!user) return std::unexpected(user.error());
  u.HasUser = true;
  u.User = std::move(*user);
  if (colon == std::string_view::npos) return {};
  auto password = unescape(info.substr(colon + 1), Part::kUserPassword);
  if (!password) return std::unexpected(password.error());
  u.HasPassword = true;
  u.Password = std::move(*password);
  return {};
}

// "scheme" and the text after its ":"; no scheme when the text does not begin with one.
std::pair<std::string, std::string_view> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c != ':' || i == 0) break;
    std::string scheme(raw.substr(0, i));
    for (char& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    return {scheme, raw.substr(i + 1)};
  }
  return {"", raw};
}

}  // namespace

std::expected<goURL, std::string> parseGoURL(std::string_view raw) {
  goURL u;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    u.RawFragment = std::string(raw.substr(hash + 1));
    if (auto ok = unescape(u.RawFragment, Part::kFragment); !ok) return std::unexpected(ok.error());
    raw = raw.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::unexpected("invalid control character in URL");
  }
  auto [scheme, rest] = splitScheme(raw);
  if (scheme.empty() || !rest.starts_with("//")) return std::unexpected("not an absolute URL");
  u.Scheme = std::move(scheme);
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  if (auto ok = parseAuthority(rest.substr(0, slash), u); !ok) return std::unexpected(ok.error());
  if (slash != std::string_view::npos) u.RawPath = std::string(rest.substr(slash));
  if (auto ok = unescape(u.RawPath, Part::kPath); !ok) return std::unexpected(ok.error());
  return u;
}

std::string goURL::String() const {
  std::string out = Scheme + ":";
  if (!Host.empty() || !RawPath.empty() || HasUser) out += "//";
  if (HasUser) {
    out += escape(User, Part::kUserPassword);
    if (HasPassword) out += ":" + escape(Password, Part::kUserPassword);
    out += '@';
  }
  out += escape(Host, Part::kHost);
  std::string path = writtenPart(RawPath, Part::kPath);
  if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
  out += path;
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!RawFragment.empty()) out += "#" + writtenPart(RawFragment, Part::kFragment);
  return out;
}

goQueryValues parseGoQuery(std::string_view rawQuery) {
  goQueryValues values;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Part::kQueryComponent);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          Part::kQueryComponent);
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string encodeGoQuery(const goQueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = escape(key, Part::kQueryComponent);
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k + "=" + escape(v, Part::kQueryComponent);
    }
  }
  return out;
}

}  // namespace tarnwick::config
