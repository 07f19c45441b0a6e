// A plain TCP client on loopback for the server tests that need exact bytes on the wire:
// half-sent or malformed requests, requests a client library would not send as written,
// and connections held open while the test reads from them. Every read is bounded by 20 s.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::testsupport {

/// One connection to 127.0.0.1:port, closed when the object goes. Not thread-safe, but the
/// descriptor (fd) may be written from another thread while one reads.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  /// Sends all of bytes, or as much as the peer takes before it goes.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  /// Reads until the text received holds until (or, with an empty one, until the peer
  /// closes); closed() then tells which. Returns what was received and forgets it.
  std::string read(std::string_view until = {}) {
    fill(until);
    std::string out = std::move(got_);
    got_.clear();
    return out;
  }
  /// Reads until the text received holds needle (true), or the peer closed or the bound
  /// passed first (false); got() keeps everything received.
  bool readUntil(std::string_view needle) { return fill(needle); }
  const std::string& got() const { return got_; }
  bool closed() const { return closed_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  // Receives until got_ holds until (true; never with an empty one), the peer closes or
  // 20 s pass (false).
  bool fill(std::string_view until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!until.empty() && got_.find(until) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return !until.empty() && got_.find(until) != std::string::npos;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

/// One raw HTTP/1.1 exchange on a fresh connection, the answer read to its end (the request
/// asks to close); "" when nothing listens on port.
inline std::string rawExchange(int port, std::string_view request) {
  RawSocket conn(port);
  if (!conn.connected()) return "";
  conn.send(request);
  return conn.read();
}

}  // namespace tarnwick::testsupport
