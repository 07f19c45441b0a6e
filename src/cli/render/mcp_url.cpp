/*
 * Turns an MCP server address into the text shown in listings. A parsed URL is rebuilt from its
 * scheme, its "//" and host when the raw text had them, and its remaining part, with query and
 * fragment cut off. Text that does not parse is redacted, then cut the same way.
 */
#include "cli/render/mcp_url.h"

#include <algorithm>

#include "netclient/url.h"

namespace tarnwick::cli {

namespace {

// find_first_of gives npos when there is neither "?" nor "#", and substr(0, npos) keeps the whole
// text.
std::string withoutQuery(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of("?#")));
}

// An opaque part ("scheme:user:pw@host/path") without anything up to its last "@" before
// the first "/".
std::string_view withoutOpaqueUser(std::string_view opaque) {
  // Only an "@" before the first "/" counts, and the last such one wins. For "user:pw@host/path",
  // "@" is at 7, so "host/path" remains. An "@" further along the path is kept.
  const size_t at = opaque.substr(0, opaque.find('/')).rfind('@');
  return at == std::string_view::npos ? opaque : opaque.substr(at + 1);
}

}  // namespace

std::string displayMCPURL(std::string_view raw) {
  auto url = netclient::ParseUrl(raw);
  if (!url) return withoutQuery(netclient::RedactURLText(raw));
  std::string out;
  std::string_view afterScheme = raw;
  if (!url->scheme.empty()) {
    out = url->scheme + ":";
    // Drops "scheme:" from the raw text so that the "//" test below looks at what follows the
    // colon; min keeps remove_prefix within the text's length.
    afterScheme.remove_prefix(std::min(raw.size(), url->scheme.size() + 1));
  }
  if (!url->opaque.empty()) return withoutQuery(out + std::string(withoutOpaqueUser(url->opaque)));
  // The host is written back only for the authority form, so "scheme:path" stays without "//".
  if (afterScheme.starts_with("//")) out += "//" + url->host;
  return out + withoutQuery(url->rest);
}

}  // namespace tarnwick::cli
