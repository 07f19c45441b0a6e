// Proxy handshakes over an established connection: the HTTP CONNECT request and the SOCKS5
// greeting, authentication and CONNECT. The HTTP client and the guarded web fetch both
// open their tunnels through these, over a plain socket or a TLS session to the proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::platform {

/// A connected byte stream. Reads and writes block until done, the stream's deadline or
/// its interruption; errors say what broke ("connection reset by peer" has kConnReset).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Reads up to n bytes (n > 0); 0 means the peer ended the stream.
  virtual std::expected<size_t, base::Error> Read(char* buf, size_t n) = 0;
  /// Writes all of data.
  virtual base::Status Write(std::string_view data) = 0;
};

/// A connected socket (not owned: the caller closes it) as a stream whose waits end at
/// deadline ("i/o timeout") or with ctx (ctx's error).
std::unique_ptr<ByteStream> SocketStream(const base::Context& ctx, int fd,
                                         std::chrono::steady_clock::time_point deadline);

/// Credentials for a proxy, decoded; no user means no authentication.
struct ProxyAuth {
  std::optional<std::string> user;
  std::string password;
};

/// The proxy's reply to CONNECT: its code and the status line after the version
/// ("407 Proxy Authentication Required").
struct ConnectReply {
  int code = 0;
  std::string status;
};

/// Asks an HTTP proxy for a tunnel to target ("host:port", "[v6]:port"), with Basic
/// authentication when auth has a user. Reads the reply head and nothing past it, since
/// the tunnel's first bytes belong to the target. Any code is returned: the caller judges.
std::expected<ConnectReply, base::Error> HttpConnect(ByteStream& s, std::string_view target,
                                                     const ProxyAuth& auth);

/// Opens a SOCKS5 tunnel to host:port: an IP literal goes as an address, anything else as
/// a name for the proxy to resolve. Failures read "socks connect tcp <proxy>-><target>:
/// <what>", proxy being the label the caller gives (its host:port).
base::Status Socks5Connect(ByteStream& s, std::string_view proxy, const std::string& host,
                           int port, const ProxyAuth& auth);

/// "host:port", brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace tarnwick::platform
