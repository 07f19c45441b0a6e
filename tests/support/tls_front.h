// A TLS endpoint for tests: accepts TLS on 127.0.0.1 with a certificate the test made and
// relays the plain bytes to a local upstream port (a ScriptedServer, say), so an https
// client can be tested end to end without any outside service. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testsupport {

class TlsFront {
 public:
  /// Serves TLS with the PEM certificate and key files, relaying to 127.0.0.1:upstreamPort.
  TlsFront(const std::string& certFile, const std::string& keyFile, int upstreamPort)
      : upstream_(upstreamPort) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx_) SSL_CTX_free(ctx_);
      throw std::runtime_error("tls front: cannot load certificate");
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("tls front: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsFront() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
    ::close(stop_);
    SSL_CTX_free(ctx_);
  }

  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int Port() const { return port_; }
  /// Connections whose TLS handshake succeeded.
  int Handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
  }

 private:
  // Waits for any of fds to be readable; false once the front stops.
  bool waitAny(std::vector<int> fds, std::vector<bool>& ready) const {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    p.push_back({stop_, POLLIN, 0});
    while (::poll(p.data(), p.size(), -1) < 0) {
    }
    if (p.back().revents) return false;
    ready.assign(fds.size(), false);
    for (size_t i = 0; i < fds.size(); ++i) ready[i] = p[i].revents != 0;
    return true;
  }

  void acceptLoop() {
    std::vector<bool> ready;
    while (waitAny({listen_}, ready)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lock(mu_);
        ++handshakes_;
      }
      relay(ssl, fd);
    }
    SSL_free(ssl);
  }

  void relay(SSL* ssl, int fd) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      return;
    }
    char buf[16384];
    std::vector<bool> ready;
    for (;;) {
      if (SSL_pending(ssl) == 0 && !waitAny({fd, up}, ready)) break;
      if (SSL_pending(ssl) > 0 || ready[0]) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        continue;
      }
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
    }
    SSL_shutdown(ssl);
    ::close(up);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  int upstream_;
  mutable std::mutex mu_;
  int handshakes_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only until it ends
};

}  // namespace tarnwick::testsupport
