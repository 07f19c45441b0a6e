/*
 * Sets up connections through proxies. SocketStream wraps a connected socket so its reads and
 * writes end at a deadline or when a context is done. HttpConnect or Socks5Connect then run a
 * tunnel handshake over such a stream, reading no further than the handshake's reply. HttpConnect
 * sends CONNECT and reports the proxy's status line; Socks5Connect runs the SOCKS5 greeting, the
 * optional username/password step and the connect request.
 */
#include "platform/proxy_dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "platform/http_conn.h"

namespace tarnwick::platform {

using base::Error;
using base::Fail;

namespace {

// Upper bound on the CONNECT response head, checked before each byte is read.
constexpr size_t kMaxConnectReply = 64 * 1024;

/// A socket stream whose waits also end with a context.
class ContextSocket final : public ByteStream {
 public:
  ContextSocket(const base::Context& ctx, int fd, std::chrono::steady_clock::time_point deadline)
      : socket_(fd, false),
        onDone_(ctx, [this, ctx] { interrupt_.Fire(ctx.Err()); }) {
    socket_.SetInterrupt(&interrupt_);
    socket_.SetDeadline(deadline, base::NewError("i/o timeout", base::ErrorKind::kNetwork));
  }
  std::expected<size_t, Error> Read(char* buf, size_t n) override { return socket_.Read(buf, n); }
  base::Status Write(std::string_view data) override { return socket_.Write(data); }

 private:
  // Declared before socket_ and onDone_, so it is built before either uses it and destroyed after
  // both.
  detail::Interrupt interrupt_;
  detail::Socket socket_;
  base::ScopedCallback onDone_;  // last: removed before the interrupt goes
};

/// Reads exactly n bytes; the stream ending early is an unexpected EOF.
std::expected<std::string, Error> readExact(ByteStream& s, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto got = s.Read(out.data() + have, n - have);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(base::ErrUnexpectedEOF());
    have += *got;
  }
  return out;
}

}  // namespace

std::unique_ptr<ByteStream> SocketStream(const base::Context& ctx, int fd,
                                         std::chrono::steady_clock::time_point deadline) {
  return std::make_unique<ContextSocket>(ctx, fd, deadline);
}

std::string JoinHostPort(std::string_view host, int port) {
  // An IPv6 literal is bracketed: "::1" and 443 give "[::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<ConnectReply, Error> HttpConnect(ByteStream& s, std::string_view target,
                                               const ProxyAuth& auth) {
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (auth.user) {
    // Sent whenever a user is given, even an empty one, as base64 of "user:password".
    req += "Proxy-Authorization: Basic " + base::Base64Encode(*auth.user + ":" + auth.password) +
           "\r\n";
  }
  req += "\r\n";
  if (auto ok = s.Write(req); !ok) return Fail(base::Wrap("write CONNECT to proxy", ok.error()));
  // One byte at a time: nothing past the head may be taken from the tunnel.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxConnectReply) {
      return Fail(base::Wrap("read CONNECT response", base::NewError("header too long")));
    }
    auto b = readExact(s, 1);
    if (!b) return Fail(base::Wrap("read CONNECT response", b.error()));
    head += *b;
  }
  // "HTTP/1.1 407 Proxy Authentication Required"
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  size_t sp = line.find(' ');
  ConnectReply reply;
  reply.status = base::SanitizeUTF8(
      sp == std::string_view::npos ? "" : base::TrimSpace(line.substr(sp + 1)));
  // The code comes from the first three status bytes while they are digits and is set to 0 at the
  // first byte that is not, so "2x0" gives 0.
  for (size_t i = 0; i < 3 && i < reply.status.size(); ++i) {
    char c = reply.status[i];
    if (c < '0' || c > '9') {
      reply.code = 0;
      break;
    }
    reply.code = reply.code * 10 + (c - '0');
  }
  return reply;
}

base::Status Socks5Connect(ByteStream& s, std::string_view proxy, const std::string& host,
                           int port, const ProxyAuth& auth) {
  std::string target = JoinHostPort(host, port);
  auto fail = [&](std::string_view what) {
    return Fail(base::NewError(fmt::format("socks connect tcp {}->{}: {}", proxy, target, what),
                               base::ErrorKind::kNetwork));
  };
  bool withAuth = auth.user.has_value();
  // The SOCKS5 greeting offers "no authentication" alone, or "no authentication" and
  // username/password when a user is set.
  std::string hello =
      withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (!s.Write(hello)) return fail("write greeting");
  auto method = readExact(s, 2);
  if (!method || (*method)[0] != 5) return fail("read greeting");
  // Username/password runs only when the proxy picked it and a user exists; any other pick but 0,
  // "no authentication", fails.
  if ((*method)[1] == 2 && withAuth) {
    const std::string& user = *auth.user;
    // Each is sent with a one-byte length, hence the limit of 255.
    if (user.size() > 255 || auth.password.size() > 255) return fail("invalid username/password");
    std::string up = std::string("\x01", 1) + static_cast<char>(user.size()) + user +
                     static_cast<char>(auth.password.size()) + auth.password;
    if (!s.Write(up)) return fail("write authentication");
    auto st = readExact(s, 2);
    if (!st || (*st)[1] != 0) return fail("username/password authentication failed");
  } else if ((*method)[1] != 0) {
    return fail("no acceptable authentication methods");
  }
  std::string req("\x05\x01\x00", 3);
  in_addr a4{};
  in6_addr a6{};
  // IPv4 and IPv6 literals go as raw address bytes (types 1 and 4); any other host goes as a
  // length-prefixed name (type 3) for the proxy to resolve.
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    if (host.size() > 255) return fail("FQDN too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes in network byte order: 8080 is sent as 0x1F, 0x90.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (!s.Write(req)) return fail("write request");
  auto rep = readExact(s, 4);
  if (!rep) return fail("read reply");
  if ((*rep)[1] != 0) {
    return fail(fmt::format("unknown error code {}", static_cast<int>((*rep)[1])));
  }
  // The bound address in the reply is read and dropped so the stream starts at tunneled data: 4
  // bytes for IPv4, 16 for IPv6, or a length byte's worth for a name, then 2 port bytes.
  size_t addrLen = (*rep)[3] == 1 ? 4 : (*rep)[3] == 4 ? 16 : 0;
  if ((*rep)[3] == 3) {
    auto len = readExact(s, 1);
    if (!len) return fail("read reply");
    addrLen = static_cast<unsigned char>((*len)[0]);
  }
  if (!readExact(s, addrLen + 2)) return fail("read reply");
  return {};
}

}  // namespace tarnwick::platform
