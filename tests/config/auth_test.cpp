/*
 * Table tests for the mcpauth helpers, which judge whether an MCP server needs authentication and
 * strip credentials from its headers, env and URL. DiagnoseAuth turns transport, status, last
 * error, URL and whether credentials are configured into a level ("required", "possible" or
 * "none") plus a URL to show. The name and text predicates are tested on their own, then through
 * HasAuthConfig and the clear functions. Each clear function returns the new value with a removed
 * flag, and ClearAuthConfig folds the three parts into one Changed result.
 */
#include "config/auth.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::config::mcpauth {
namespace {

TEST(AuthDiagnosis, Table) {
  struct Case {
    const char* what;
    const char* transport;
    const char* status;
    const char* lastError;
    const char* url;
    bool hasAuth;
    Diagnosis want;
  };
  const Case cases[] = {
      {"401 on an http server: the trimmed URL",
       "http",
       "failed",
       "HTTP 401 from server",
       "  https://mcp.example.com/mcp  ",
       false,
       {"required", "https://mcp.example.com/mcp"}},
      {"the same error on a stdio server: no URL",
       "stdio",
       "failed",
       "HTTP 401 from server",
       "https://mcp.example.com/mcp",
       false,
       {"required", ""}},
      {"an auth failure wins over configured credentials",
       "sse",
       "failed",
       "Unauthorized: Invalid Token",
       "https://x/sse",
       true,
       {"required", "https://x/sse"}},
      {"an auth failure on a remote server without an HTTP URL",
       "streamable-http",
       "failed",
       "403 Forbidden",
       "ws://x/mcp",
       false,
       {"required", ""}},
      {"sse, no credentials, deferred: possible",
       "sse",
       "deferred",
       "",
       " https://x/sse ",
       false,
       {"possible", "https://x/sse"}},
      {"status in any case and padded",
       "HTTP",
       " Initializing ",
       "",
       "https://x/mcp",
       false,
       {"possible", "https://x/mcp"}},
      {"disabled",
       "streamable-http",
       "disabled",
       "",
       "https://x/mcp",
       false,
       {"possible", "https://x/mcp"}},
      {"connected", "sse", "connected", "", "https://x/sse", false, {"none", ""}},
      {"failed without an error text", "sse", "failed", "", "https://x/sse", false, {"none", ""}},
      {"credentials configured", "http", "deferred", "", "https://x/mcp", true, {"none", ""}},
      {"another error",
       "http",
       "deferred",
       "connection refused",
       "https://x/mcp",
       false,
       {"none", ""}},
      {"a blank error is no error",
       "http",
       "deferred",
       "  ",
       "https://x/mcp",
       false,
       {"possible", "https://x/mcp"}},
      {"stdio", "stdio", "deferred", "", "https://x/mcp", false, {"none", ""}},
      {"a URL that is not HTTP", "http", "deferred", "", "ftp://x/mcp", false, {"none", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnoseAuth(c.transport, c.status, c.lastError, c.url, c.hasAuth), c.want) << c.what;
  }
}

// Failure phrases match ignoring case, but "invalid  token" with two spaces and "404 not found" do
// not. isAuthish trims and ignores case. isAuthQueryKey matches whole keys, so "keys" fails. A
// bare "Bearer" with no token is not explicit material. A ${...} reference counts as auth material
// but not as explicit material.
TEST(AuthDiagnosis, TextTests) {
  for (const char* text : {"401", "status 403", "UNAUTHORIZED", "Forbidden", "invalid token",
                           "Login Required", "Authentication failed", "not authenticated"}) {
    EXPECT_TRUE(IsAuthFailure(text)) << text;
  }
  for (const char* text : {"", "timeout", "404 not found", "invalid  token"}) {
    EXPECT_FALSE(IsAuthFailure(text)) << text;
  }
  for (const char* name : {"Authorization", " X-API-KEY ", "api_key", "ApiKey", "Cookie",
                           "GITHUB_TOKEN", "client_secret", "CREDENTIALS_FILE"}) {
    EXPECT_TRUE(isAuthish(name)) << name;
  }
  for (const char* name : {"Accept", "X-Request-Id", "MODE", ""})
    EXPECT_FALSE(isAuthish(name)) << name;
  EXPECT_TRUE(isAuthQueryKey(" KEY "));
  EXPECT_TRUE(isAuthQueryKey("access_token"));
  EXPECT_FALSE(isAuthQueryKey("keys"));
  EXPECT_TRUE(containsExplicitAuthMaterial("Bearer abc"));
  EXPECT_FALSE(containsExplicitAuthMaterial("Bearer"));
  EXPECT_TRUE(containsExplicitAuthMaterial("x?Refresh_Token=1"));
  EXPECT_TRUE(containsAuthMaterial("${HOME}"));
  EXPECT_FALSE(containsExplicitAuthMaterial("${HOME}"));
  EXPECT_TRUE(IsRemoteTransport(" Streamable-HTTP "));
  EXPECT_FALSE(IsRemoteTransport("websocket"));
  EXPECT_TRUE(looksLikeHTTPURL("  HTTPS://x"));
  EXPECT_FALSE(looksLikeHTTPURL("httpx://x"));
}

// A header counts when its name is auth-like and its value non-blank, or when the value is
// explicit material such as "Bearer t" under any name. A reference in an ordinary header does not
// count, but an env reference under an ordinary name does. In the URL a variable or API_KEY
// counts, while a lone "key" parameter does not, although clearAuthURL below removes "key".
TEST(AuthDiagnosis, HasAuthConfig) {
  struct Case {
    const char* what;
    StringMap headers;
    StringMap env;
    const char* url;
    bool want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "https://x/mcp", false},
      {"an authorization header", {{"Authorization", "Bearer t"}}, {}, "", true},
      {"a bearer value under an ordinary name", {{"X-Custom", "Bearer t"}}, {}, "", true},
      {"an auth-like header with a blank value", {{"Authorization", "  "}}, {}, "", false},
      {"a blank header name", {{" ", "Bearer t"}}, {}, "", false},
      {"an ordinary header", {{"Accept", "text/event-stream"}}, {}, "", false},
      {"a reference in an ordinary header is not counted", {{"X-Mode", "${MODE}"}}, {}, "", false},
      {"a URL with a variable", {}, {}, "https://x/mcp?k=${KEY}", true},
      {"a URL with an explicit key", {}, {}, "https://x/mcp?API_KEY=1", true},
      {"a URL with a key parameter only", {}, {}, "https://x/mcp?key=1", false},
      {"an auth-like env variable", {}, {{"GITHUB_TOKEN", "ghp_1"}}, "", true},
      {"an env reference under an ordinary name", {}, {{"CONFIG", "${HOME}/x"}}, "", true},
      {"an auth-like env variable that is blank", {}, {{"GITHUB_TOKEN", " "}}, "", false},
      {"an ordinary env variable", {}, {{"LOG_LEVEL", "debug"}}, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasAuthConfig(c.headers, c.env, c.url), c.want) << c.what;
  }
}

// clearAuthMap drops an auth-like name even when its value is blank, unlike HasAuthConfig, which
// ignores blank values. It also drops explicit material under any name, but keeps references under
// ordinary names.
TEST(AuthClearing, Maps) {
  struct Case {
    const char* what;
    StringMap in;
    StringMap want;
    bool removed;
  };
  const Case cases[] = {
      {"empty", {}, {}, false},
      {"nothing to remove", {{"Accept", "json"}}, {{"Accept", "json"}}, false},
      {"an auth-like name, even with a blank value",
       {{"Authorization", ""}, {"Accept", "json"}},
       {{"Accept", "json"}},
       true},
      {"a bearer value under an ordinary name", {{"X-Custom", "Bearer t"}}, {}, true},
      {"a reference under an ordinary name stays",
       {{"CONFIG", "${HOME}/x"}},
       {{"CONFIG", "${HOME}/x"}},
       false},
  };
  for (const Case& c : cases) {
    auto [out, removed] = clearAuthMap(c.in);
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_EQ(removed, c.removed) << c.what;
  }
}

// Nothing removed, no query, or a URL that does not parse as HTTP returns the input unchanged,
// padding included. Once a parameter goes, the URL is rebuilt. It is trimmed and the scheme
// lower-cased. The remaining keys are sorted, with the values of one key kept in order, and
// form-encoded. Malformed pairs such as "a=1;b=2" and "c=%zz" are dropped, and "d" becomes "d=".
// The path and fragment are percent-escaped, and an empty query loses its "?".
TEST(AuthClearing, URLs) {
  struct Case {
    const char* what;
    const char* in;
    const char* want;
    bool removed;
  };
  const Case cases[] = {
      {"api_key and mode: only mode stays", "https://x.dev/mcp?api_key=s3&mode=fast",
       "https://x.dev/mcp?mode=fast", true},
      {"a lone key loses the query and its ?", "https://x.dev/mcp?key=abc", "https://x.dev/mcp",
       true},
      {"no auth parameter: byte for byte, spaces kept", "  https://x.dev/mcp?mode=a%2fb&b  ",
       "  https://x.dev/mcp?mode=a%2fb&b  ", false},
      {"a changed URL is trimmed", "  https://x.dev/mcp?token=1&a=2 ", "https://x.dev/mcp?a=2",
       true},
      {"remaining keys sorted, values of a key in order, form-encoded",
       "https://x.dev/p?z=1&Access_Token=t&a=x%20y&z=0&b=c+d&e=%2F",
       "https://x.dev/p?a=x+y&b=c+d&e=%2F&z=1&z=0", true},
      {"malformed pairs are dropped with the rewrite", "https://x.dev/p?a=1;b=2&key=1&c=%zz&d",
       "https://x.dev/p?d=", true},
      {"scheme lower-cased, host and userinfo kept, fragment kept",
       "HTTPS://u%40x:p@Host.Example:8443/a/b?secret=1&k=v#frag ment",
       "https://u%40x:p@Host.Example:8443/a/b?k=v#frag%20ment", true},
      {"a path written with characters to escape", "http://x/a b/ü?apikey=1",
       "http://x/a%20b/%C3%BC", true},
      {"a host without path", "http://x?cookie=1&q=1", "http://x?q=1", true},
      {"an escaped key", "https://x/p?api%5Fkey=1&q=1", "https://x/p?q=1", true},
      {"no query at all", "https://x/p", "https://x/p", false},
      {"not an HTTP URL", "ftp://x/p?key=1", "ftp://x/p?key=1", false},
      {"a bad port does not parse", "https://x:8a/p?key=1", "https://x:8a/p?key=1", false},
      {"a bad escape in the path does not parse", "https://x/%zz?key=1", "https://x/%zz?key=1",
       false},
      {"a host Go would refuse does not parse", "https://${HOST}/p?key=1",
       "https://${HOST}/p?key=1", false},
      {"a variable in the query value", "https://x/p?api_key=${KEY}&v=2", "https://x/p?v=2", true},
  };
  for (const Case& c : cases) {
    auto [out, removed] = clearAuthURL(c.in);
    EXPECT_EQ(out, c.want) << c.what;
    EXPECT_EQ(removed, c.removed) << c.what;
  }
}

// Changed is true when any of the three parts lost something, and unchanged parts come back as
// given.
TEST(AuthClearing, ClearAuthConfigReportsAnyChange) {
  ClearedAuth none = ClearAuthConfig({{"Accept", "json"}}, {{"MODE", "x"}}, "https://x/p?a=1");
  EXPECT_FALSE(none.Changed);
  EXPECT_EQ(none.Headers, (StringMap{{"Accept", "json"}}));
  EXPECT_EQ(none.URL, "https://x/p?a=1");

  ClearedAuth envOnly = ClearAuthConfig({}, {{"API_KEY", "1"}, {"MODE", "x"}}, "");
  EXPECT_TRUE(envOnly.Changed);
  EXPECT_EQ(envOnly.Env, (StringMap{{"MODE", "x"}}));

  ClearedAuth urlOnly = ClearAuthConfig({}, {}, "https://x/p?key=1");
  EXPECT_TRUE(urlOnly.Changed);
  EXPECT_EQ(urlOnly.URL, "https://x/p");
  EXPECT_TRUE(urlOnly.Headers.empty());
}

}  // namespace
}  // namespace tarnwick::config::mcpauth
