// The peer side of the fuzz targets that feed a real network client: the input is written
// in pieces whose sizes the input's first byte chooses (so an input always replays the same
// split), after the client's request head has been read (closing with it unread would reset
// the connection and hide what the client does with the bytes).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "platform/http.h"

namespace tarnwick::fuzz::netpeer {

/// Piece sizes from 1 to max bytes drawn from a seed by a linear congruential step.
class Pieces {
 public:
  Pieces(uint32_t seed, size_t max) : seed_(seed), max_(max) {}
  /// The next piece's size, at most left (0 when nothing is left).
  size_t next(size_t left) {
    seed_ = seed_ * 1103515245u + 12345u;
    return std::min<size_t>(left, 1 + (seed_ >> 16) % max_);
  }

 private:
  uint32_t seed_;
  size_t max_;
};

/// Writes all of bytes; false once the other end has gone.
inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Writes bytes in pieces sized by pieces; false once the other end has gone (a reader that
/// stopped early and closed its end).
inline bool sendInPieces(int fd, std::string_view bytes, Pieces pieces) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = pieces.next(bytes.size() - i);
    if (!sendAll(fd, bytes.substr(i, n))) return false;
    i += n;
  }
  return true;
}

/// Reads a request up to the end of its head (or until the other end stops); what was read.
inline std::string readHead(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  return request;
}

/// A connected socket pair: [0] for the client under test, [1] for the peer.
inline std::array<int, 2> socketPair() {
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  return {fds[0], fds[1]};
}

/// An HTTP client whose one connection is fd, whatever the URL names.
inline std::shared_ptr<platform::HttpClient> clientOn(int fd) {
  platform::HttpClientOptions options;
  options.forbidReuse = true;
  options.dial = [fd](const base::Context&, const std::string&, int) {
    return std::expected<int, base::Error>(fd);
  };
  return platform::NewHttpClient(options);
}

/// The peer of one HTTP exchange over fd: reads the request head, sends head whole and body
/// in pieces, then closes fd.
inline void answerInPieces(int fd, std::string head, std::string body, Pieces pieces) {
  readHead(fd);
  if (sendAll(fd, head)) sendInPieces(fd, body, pieces);
  ::close(fd);
}

}  // namespace tarnwick::fuzz::netpeer
