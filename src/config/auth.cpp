/*
 * Decides from text alone whether an MCP server needs authorisation and which parts of its
 * declaration hold credentials. Each test is a substring search on lower-cased, often trimmed,
 * text. DiagnoseAuth combines the failure and transport tests into a state and URL; HasAuthConfig
 * scans headers, URL and env for credentials; ClearAuthConfig drops credential entries from both
 * maps through clearAuthMap and credential query keys through clearAuthURL, which parses and
 * re-encodes the URL only when something is removed.
 */
#include "config/auth.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"
#include "config/auth_url.h"

namespace tarnwick::config::mcpauth {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string lowerTrimmed(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

bool notBlank(std::string_view s) { return !base::TrimSpace(s).empty(); }

}  // namespace

bool IsAuthFailure(std::string_view errorText) {
  // Substring matching, so "HTTP 401 Unauthorized" counts, and so does any text merely containing
  // "403" or "authentication".
  return containsAny(base::ToLower(errorText),
                     {"401", "403", "unauthorized", "forbidden", "invalid token", "login required",
                      "authentication", "not authenticated"});
}

bool isAuthish(std::string_view name) {
  // For example "X-Auth-Token" and "OAUTH_SCOPE" both match, through "auth".
  return containsAny(lowerTrimmed(name), {"auth", "token", "secret", "credential", "api_key",
                                          "api-key", "apikey", "cookie"});
}

bool containsExplicitAuthMaterial(std::string_view value) {
  return containsAny(base::ToLower(value), {"access_token", "id_token", "refresh_token", "api_key",
                                            "api-key", "apikey", "bearer "});
}

bool containsAuthMaterial(std::string_view value) {
  // Any "${" counts, whatever variable it names; headers are tested only with the explicit form.
  return value.find("${") != std::string_view::npos || containsExplicitAuthMaterial(value);
}

// "key" must match the whole trimmed key; "apikey" and the like come through isAuthish.
bool isAuthQueryKey(std::string_view key) { return lowerTrimmed(key) == "key" || isAuthish(key); }

bool IsRemoteTransport(std::string_view transport) {
  std::string t = lowerTrimmed(transport);
  return t == "sse" || t == "http" || t == "streamable-http";
}

bool looksLikeHTTPURL(std::string_view text) {
  std::string t = lowerTrimmed(text);
  return t.starts_with("https://") || t.starts_with("http://");
}

std::string remoteAuthURL(std::string_view transport, std::string_view url) {
  if (!IsRemoteTransport(transport) || !looksLikeHTTPURL(url)) return "";
  return std::string(base::TrimSpace(url));
}

Diagnosis DiagnoseAuth(std::string_view transport, std::string_view status,
                       std::string_view lastError, std::string_view url, bool hasAuth) {
  // An auth failure wins even when credentials are configured; the URL is empty unless the server
  // is remote over HTTP.
  if (IsAuthFailure(lastError)) return {std::string(kRequired), remoteAuthURL(transport, url)};
  Diagnosis none{std::string(kNone), ""};
  // Without a failure, "possible" needs a remote HTTP server without credentials and with no
  // error: "http", "deferred", no error, no auth gives "possible"; status "failed" gives "none".
  if (hasAuth || !IsRemoteTransport(transport) || !looksLikeHTTPURL(url)) return none;
  if (notBlank(lastError)) return none;
  std::string s = lowerTrimmed(status);
  if (s == "deferred" || s == "disabled" || s == "initializing") {
    return {std::string(kPossible), std::string(base::TrimSpace(url))};
  }
  return none;
}

bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  for (const auto& [name, value] : headers) {
    // Blank names or values are ignored, and a header value must spell out material, so "X-Env:
    // ${VAR}" alone does not count.
    if (notBlank(name) && notBlank(value) &&
        (isAuthish(name) || containsExplicitAuthMaterial(value))) {
      return true;
    }
  }
  if (containsAuthMaterial(url)) return true;
  return std::any_of(env.begin(), env.end(), [](const auto& kv) {
    return notBlank(kv.second) && (isAuthish(kv.first) || containsAuthMaterial(kv.second));
  });
}

// An entry goes when either its name or its value looks like a credential.
std::pair<StringMap, bool> clearAuthMap(const StringMap& m) {
  StringMap kept;
  bool removed = false;
  for (const auto& [name, value] : m) {
    if (isAuthish(name) || containsExplicitAuthMaterial(value)) {
      removed = true;
    } else {
      kept.emplace(name, value);
    }
  }
  return {std::move(kept), removed};
}

std::pair<std::string, bool> clearAuthURL(std::string_view url) {
  std::pair<std::string, bool> unchanged{std::string(url), false};
  // A URL that is not HTTP, or does not parse, comes back as given.
  if (!looksLikeHTTPURL(url)) return unchanged;
  auto parsed = parseGoURL(base::TrimSpace(url));
  if (!parsed) return unchanged;
  goQueryValues query = parseGoQuery(parsed->RawQuery);
  size_t before = query.size();
  std::erase_if(query, [](const auto& kv) { return isAuthQueryKey(kv.first); });
  // When no key was removed, the original bytes are returned rather than a re-encoding.
  if (query.size() == before) return unchanged;
  parsed->RawQuery = encodeGoQuery(query);
  return {parsed->String(), true};
}

ClearedAuth ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  auto [h, hChanged] = clearAuthMap(headers);
  auto [e, eChanged] = clearAuthMap(env);
  auto [u, uChanged] = clearAuthURL(url);
  // Changed is true when any of the three parts lost something.
  return {std::move(h), std::move(e), std::move(u), hChanged || eChanged || uChanged};
}

}  // namespace tarnwick::config::mcpauth
