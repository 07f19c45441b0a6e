/*
 * Answers which proxy the current user's system settings give for one URL. ForURLIn reads the
 * store's settings once and splits the URL into a scheme and a host. It tries the manual proxy
 * list unless the host is bypassed, and then falls back to auto-configuration when that is
 * enabled. Proxy lists and bypass lists share one tokenizer, so both accept blanks, tabs, line
 * breaks and semicolons as separators. Every missing or failed piece yields nothing, which callers
 * treat as going direct.
 */
#include "sysproxy/sysproxy.h"

#include <vector>

#include "base/text.h"

namespace tarnwick::sysproxy {
namespace {

bool isListSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; }

// Runs of separators are skipped, so "a;;b" gives two entries and an empty or all-blank list gives
// none. Entries are views into list, so list must outlive the returned vector.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> entries;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isListSeparator(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !isListSeparator(list[i])) ++i;
    if (i > start) entries.push_back(list.substr(start, i - start));
  }
  return entries;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return base::AsciiLower(a) == base::AsciiLower(b);
}

// The parts of a URL the lookup needs: its scheme (lower case) and host name (no port,
// no IPv6 brackets). Only the "scheme://[user@]host[:port]/..." shape has a host.
struct SchemeAndHost {
  std::string scheme;
  std::string host;
};

SchemeAndHost splitURL(std::string_view url) {
  SchemeAndHost out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    // "scheme:opaque" or a bare path: no host.
    size_t colon = url.find(':');
    // With no slash, find returns npos, which is greater than any colon position, so "mailto:x"
    // gets scheme "mailto". In "a/b:c" the slash comes first, so that text gets no scheme.
    if (colon != std::string_view::npos && url.find('/') > colon) {
      out.scheme = base::AsciiLower(url.substr(0, colon));
    }
    return out;
  }
  out.scheme = base::AsciiLower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // rfind cuts at the last '@', so user info that itself holds an '@' is still removed whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    out.host = std::string(
        authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return out;
  }
  // With no colon, rfind gives npos and the whole authority is the host; "proxy:8080" gives
  // "proxy".
  out.host = std::string(authority.substr(0, authority.rfind(':')));
  return out;
}

}  // namespace

std::optional<std::string> hostProxyURL(std::string_view entry) {
  std::string_view rest = base::TrimSpace(entry);
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    rest = rest.substr(sep + 3);
  }
  // A path after the address ("proxy:8080/") would make the host unusable; the proxy is
  // the address alone.
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return "http://" + std::string(rest);
}

std::optional<std::string> parseProxyList(std::string_view list, std::string_view scheme) {
  std::optional<std::string_view> fallback;
  for (std::string_view entry : splitList(list)) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!fallback) fallback = entry;
      continue;
    }
    if (equalFoldAscii(entry.substr(0, eq), scheme)) return hostProxyURL(entry.substr(eq + 1));
  }
  if (!fallback) return std::nullopt;
  return hostProxyURL(*fallback);
}

bool bypassed(std::string_view host, std::string_view bypassList) {
  std::string h = base::AsciiLower(base::TrimSpace(host));
  // A URL with no host, such as "mailto:x", is never bypassed.
  if (h.empty()) return false;
  for (std::string_view raw : splitList(bypassList)) {
    std::string entry = base::AsciiLower(raw);
    if (entry == "<local>") {
      if (h.find('.') == std::string::npos) return true;
      continue;
    }
    // front() is safe here because splitList never yields an empty entry. The match is a plain
    // suffix test on the text after '*', so "*.corp" matches "a.corp".
    if (entry.front() == '*') {
      if (h.ends_with(std::string_view(entry).substr(1))) return true;
      continue;
    }
    if (entry == h) return true;
  }
  return false;
}

std::optional<std::string> ForURLIn(const Store& store, std::string_view url) {
  if (url.empty()) return std::nullopt;
  std::optional<UserProxySettings> settings = store.UserSettings();
  if (!settings) return std::nullopt;
  SchemeAndHost parts = splitURL(url);
  // A URL with no recognisable scheme is looked up as http.
  std::string scheme = parts.scheme.empty() ? "http" : parts.scheme;
  if (settings->proxy) {
    if (!bypassed(parts.host, settings->proxyBypass.value_or(""))) {
      // A bypassed host, or a list with no entry for this scheme, falls through to
      // auto-configuration rather than answering direct at once.
      if (auto proxy = parseProxyList(*settings->proxy, scheme)) return proxy;
    }
  }
  if (settings->autoDetect || settings->autoConfigURL) {
    std::optional<std::string> list = store.AutoProxyList(url, settings->autoConfigURL);
    // Auto-configuration that fails answers direct; it does not return to the manual list.
    if (!list) return std::nullopt;
    return parseProxyList(*list, scheme);
  }
  return std::nullopt;
}

std::optional<std::string> ForURL(std::string_view url) { return ForURLIn(SystemStore(), url); }

}  // namespace tarnwick::sysproxy
