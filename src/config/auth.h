// Authentication of MCP servers: whether a server needs the user to authorise it, and
// which parts of its declaration (headers, env, URL query) hold credentials, so that the
// MCP manager can tell the user and offer to clear them. Pure functions without state;
// every text test works on lower-cased text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"

namespace tarnwick::config::mcpauth {

/// Diagnosis states.
inline constexpr std::string_view kRequired = "required";  // the last error is an auth failure
inline constexpr std::string_view kPossible = "possible";  // remote, no credentials, not connected
inline constexpr std::string_view kNone = "none";

/// A state and the URL the user can open to authorise (empty for "none").
struct Diagnosis {
  std::string State;
  std::string URL;

  bool operator==(const Diagnosis&) const = default;
};

/// The diagnosis of one server from its transport ("stdio", "http", "sse" ...), its status
/// word ("connected", "failed", "deferred", "disabled", "initializing" ...), its last error
/// text, its URL and whether authentication is configured for it. Never fails.
Diagnosis DiagnoseAuth(std::string_view transport, std::string_view status,
                       std::string_view lastError, std::string_view url, bool hasAuth);

/// Whether an error text reads as an authentication failure (401, 403, "unauthorized" ...).
bool IsAuthFailure(std::string_view errorText);
/// Whether the trimmed transport is "sse", "http" or "streamable-http" (any case).
bool IsRemoteTransport(std::string_view transport);
/// Whether a header or variable name looks like it carries a credential.
bool isAuthish(std::string_view name);
/// Whether a value holds a token or key spelled out ("access_token", "bearer " ...).
bool containsExplicitAuthMaterial(std::string_view value);
/// containsExplicitAuthMaterial, or a "${" reference to another variable.
bool containsAuthMaterial(std::string_view value);
/// Whether a query key names a credential: "key", or an auth-like name.
bool isAuthQueryKey(std::string_view key);
/// Whether the trimmed text begins with "http://" or "https://" (any case).
bool looksLikeHTTPURL(std::string_view text);
/// The trimmed URL for a remote transport with an HTTP URL, else empty.
std::string remoteAuthURL(std::string_view transport, std::string_view url);

/// Whether any header, the URL or any env variable of a server carries authentication.
bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

/// A declaration's headers, env and URL after clearing, and whether anything was removed.
struct ClearedAuth {
  StringMap Headers;
  StringMap Env;
  std::string URL;
  bool Changed = false;
};

/// Removes authentication headers, env variables and URL query parameters.
ClearedAuth ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

/// The map without entries whose name is auth-like or whose value holds explicit material
/// (a "${" reference under an ordinary name stays); whether an entry was left out.
std::pair<StringMap, bool> clearAuthMap(const StringMap& m);

/// The URL without its authentication query parameters, and whether one was removed. An
/// unchanged URL comes back byte for byte; a changed one is the trimmed URL rewritten with
/// the remaining parameters form-encoded in key order (no "?" when none remain).
std::pair<std::string, bool> clearAuthURL(std::string_view url);

}  // namespace tarnwick::config::mcpauth
