// Parsing the URLs the HTTP client is given: request URLs (http and https only) and
// proxy URLs. Error texts never quote a password.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::platform::detail {

struct ParsedUrl {
  std::string scheme;     // lower case
  std::string host;       // without brackets
  int port = 0;           // the scheme's default when the URL gives none
  std::string authority;  // for Host and absolute-form targets: host, and port when given
  std::string target;     // "/path?query", never empty
  std::optional<std::string> user;  // decoded user information
  std::string password;
};

/// The URL of a request. Failures have kind kGeneric and a text without the request's
/// operation ("unsupported protocol scheme \"ftp\"").
std::expected<ParsedUrl, base::Error> ParseRequestUrl(std::string_view url);

/// A proxy URL: http, https, socks5 or socks5h ("host:port" alone means http).
std::expected<ParsedUrl, base::Error> ParseProxyUrl(std::string_view url);

/// The URL with the password of its user information replaced by "xxxxx".
std::string RedactUrl(std::string_view url);

/// The password of a URL's user information as written (taken generously, from "://" to
/// the last "@"), or empty.
std::string_view PasswordOf(std::string_view url);

/// %XX escapes decoded; malformed escapes are kept as they are.
std::string PercentDecode(std::string_view s);

}  // namespace tarnwick::platform::detail
