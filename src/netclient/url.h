// URL parsing for proxy settings and request routing: the lenient conventional grammar
// ("scheme://user:password@host:port/path?query#fragment"), with the checks that make a
// URL unusable (control characters, bad escapes, bad ports, bad host characters).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::netclient {

/// A parsed URL. User name and password are held decoded; host and rest as written.
struct Url {
  std::string scheme;                   ///< lower case; empty when the text has none
  std::optional<std::string> user;      ///< present when the authority has user information
  std::optional<std::string> password;  ///< present when the user information has a ":"
  std::string host;    ///< "host", "host:port" or "[v6]:port"; empty without authority
  std::string opaque;  ///< text after "scheme:" when no "//" follows
  std::string rest;    ///< path, query and fragment as written

  /// The host without port and without IPv6 brackets.
  std::string Hostname() const;
  /// The port digits, or empty.
  std::string Port() const;
  /// The URL text, user information escaped, password included.
  std::string String() const;
  /// The URL text with the password removed: a non-empty user name stays alone, user
  /// information with an empty user name goes entirely.
  std::string Redacted() const;
};

/// Parses raw. The error is the reason alone ("missing ']' in host"), without the URL, so
/// that callers can decide how much of the URL (which may hold a password) to show; a
/// reason never quotes text that may belong to the user information. Hosts are held to
/// what the HTTP library accepts (no "," "!" "(" and the like, valid IPv6 literals, ports
/// up to 65535), so a URL that parses here is never refused there.
std::expected<Url, std::string> ParseUrl(std::string_view raw);

/// Whether s holds only the characters user information may hold as written (letters,
/// digits, "-._:~!$&'()*+,;=%@").
bool validUserinfo(std::string_view s);
/// Whether port is empty or ":" followed by digits only (any number of them).
bool validOptionalPort(std::string_view port);

/// The checks ParseUrl applies to the host part ("host", "host:port", "[v6]:port").
std::expected<void, std::string> CheckHost(std::string_view host);

/// The text of a URL that may not parse, with the password of its user information
/// removed by the same rule as Url::Redacted. For error messages.
std::string RedactURLText(std::string_view raw);

/// Percent-encodes a user name or password for the user information of a URL.
std::string EscapeUserinfo(std::string_view s);

}  // namespace tarnwick::netclient
