// The websocket client's frame reader: after a proper upgrade, a peer on loopback sends any
// bytes as frames (fragments, control frames, bad opcodes, lengths of any width, masks the
// server must not set, close frames) and then ends the connection. Every message read is
// within the read limit and no larger than the bytes sent, and reading ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "fuzz.h"
#include "net_peer.h"
#include "wsclient/wsclient.h"

namespace tarnwick::fuzz {
namespace {

constexpr auto kReadBound = std::chrono::seconds(20);

std::string acceptKey(std::string_view request) {
  std::string lower;
  for (char c : request) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("sec-websocket-key:");
  if (at == std::string::npos) return "";
  size_t start = request.find_first_not_of(' ', at + 18);
  size_t end = request.find("\r\n", start);
  std::string key(request.substr(start, end - start));
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

/// Accepts one connection, answers its upgrade, sends frames in pieces, and ends it once
/// the client has gone or everything was sent and read back.
void peer(int listenFd, std::string frames, uint32_t seed) {
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return;
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return;
  const std::string request = netpeer::readHead(fd);
  if (netpeer::sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                               acceptKey(request) + "\r\n\r\n")) {
    netpeer::sendInPieces(fd, frames, netpeer::Pieces(seed, 37));
  }
  ::shutdown(fd, SHUT_WR);
  // Drains what the client still writes (pongs, its close) until it closes.
  char buf[4096];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 20000) <= 0) break;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

void FuzzWsFrames(std::string_view data) {
  // The first byte chooses the read limit and the sizes of the pieces frames arrive in.
  const unsigned mode = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
  std::string_view frames = data.empty() ? data : data.substr(1);
  const size_t limit = 16 + (mode % 16) * 64;

  int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  Check(listenFd >= 0 && ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listenFd, 1) == 0 &&
            ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
        "listen");
  std::jthread server(peer, listenFd, std::string(frames), mode + 1u);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kReadBound);
    auto conn = wsclient::Dial(ctx, "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/",
                               {}, wsclient::DialOptions{.ReadLimit = limit});
    Check(conn.has_value(), "the upgrade failed");
    size_t total = 0;
    for (;;) {
      auto msg = (*conn)->Read(ctx);
      if (!msg) {
        Check(!ctx.Done(), "reading did not end with the connection");
        break;
      }
      Check(msg->Data.size() <= limit, "a message over the read limit");
      total += msg->Data.size();
      Check(total <= frames.size(), "more message bytes than the peer sent");
    }
    (*conn)->Close();
    cancel();
  }
  server.join();
  ::close(listenFd);
}

}  // namespace tarnwick::fuzz
