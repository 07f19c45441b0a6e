// The streamable HTTP transport: every message one POST to the server's endpoint, answered
// by a JSON body or an event stream that carries the response among other messages.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugin/rpc.h"
#include "plugin/server_entry.h"

namespace tarnwick::plugin {

inline constexpr size_t kHTTPErrorBodyLimit = 4096;
inline constexpr size_t kHTTPBodyLimit = kMessageLimit;

/// Go's canonical header name ("content-type" -> "Content-Type"); a name holding a byte
/// that is not a header token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

/// A transport for spec.URL with spec.Headers on every message. Its HTTP client is its
/// own: no overall time limit (each exchange is bounded by its context) and proxies taken
/// per request from HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and NO_PROXY/no_proxy
/// only. Nothing is sent until the first call.
std::expected<std::unique_ptr<Transport>, base::Error> newHTTPTransport(const Spec& spec);

}  // namespace tarnwick::plugin
