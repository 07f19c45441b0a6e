// The URL grammar of Go's net/url for the one rewrite that needs it: dropping query
// parameters from a server URL and writing the URL back as that grammar writes it
// (scheme lower-cased, parts escaped only where they were not validly escaped).
//
// netclient::ParseUrl is stricter about hosts (it refuses what the HTTP library would);
// a URL a user pasted into a declaration must still be rewritable, so this parse accepts
// what Go's does.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::config {

/// A URL with scheme and authority ("scheme://user:pass@host:port/path?query#fragment").
/// Parts the writer re-escapes are held decoded; path and fragment are held as written.
struct goURL {
  std::string Scheme;  // lower case
  bool HasUser = false;
  std::string User;  // decoded
  bool HasPassword = false;
  std::string Password;     // decoded
  std::string Host;         // decoded ("host:port", "[v6]:port")
  std::string RawPath;      // as written
  bool ForceQuery = false;  // a lone "?" ended the URL
  std::string RawQuery;     // as written, without "?"
  std::string RawFragment;  // as written, without "#"

  /// The URL text as Go's URL.String writes it.
  std::string String() const;
};

/// Parses raw, which must begin with "scheme://". The error is the reason alone; it never
/// quotes the text, which may hold a password.
std::expected<goURL, std::string> parseGoURL(std::string_view raw);

/// Query values by key, each key's values in order of appearance.
using goQueryValues = std::map<std::string, std::vector<std::string>>;

/// Go's url.ParseQuery with its errors ignored: pairs split on "&" (a pair with ";" or a
/// bad escape is dropped, empty pairs skipped), key and value form-decoded.
goQueryValues parseGoQuery(std::string_view rawQuery);

/// Go's url.Values.Encode: keys in ascending order, "key=value" pairs joined by "&", each
/// part form-encoded ("+" for space, other bytes but letters, digits and "-._~" as %XX).
std::string encodeGoQuery(const goQueryValues& values);

}  // namespace tarnwick::config
