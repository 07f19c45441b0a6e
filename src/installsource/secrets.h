// Secrets in MCP server entries: which header and env entries carry credentials, which
// values only refer to environment variables, and how values are masked in everything the
// tool shows. An entry that would store a credential in clear is refused; references such
// as ${API_TOKEN} are stored as written and expanded only when the server is connected.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::installsource {

/// A header whose name is Authorization, Proxy-Authorization or Cookie (any case), or
/// contains "token", "key" or "secret", or whose value contains "bearer" or "token".
bool secretBearingHeader(std::string_view name, std::string_view value);

/// An env entry whose name contains KEY, TOKEN, SECRET, PASSWORD or CREDENTIAL (any case).
bool secretBearingEnv(std::string_view name);

/// True when value holds nothing but ${NAME} references (no default part) and, around
/// them, at most one of the words Bearer, Basic or token (any case) and white space.
bool referenceOnly(std::string_view value);

/// The first secret-bearing entry whose value is not reference-only: headers first, then
/// env, each in key order.
struct LiteralSecret {
  std::string where;  ///< "header" or "env"
  std::string key;
};
std::optional<LiteralSecret> findLiteralSecret(const std::map<std::string, std::string>& headers,
                                               const std::map<std::string, std::string>& env);

/// A copy of m with every value that is not reference-only written as "***".
std::map<std::string, std::string> maskValues(const std::map<std::string, std::string>& m);

}  // namespace tarnwick::installsource
