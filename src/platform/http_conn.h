// The transport under the HTTP client: interruptible sockets, TCP connects with a time
// limit, and TLS sessions layered on any byte stream (so TLS to a target can run inside
// TLS to a proxy). Everything blocks on the caller's thread; another thread ends a wait
// through the request's Interrupt.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/proxy_dial.h"

namespace tarnwick::platform::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

/// Ends the blocking waits of one request from any thread: the first reason given is kept
/// and every wait watching it returns that error. Owned by the request (shared with the
/// context callback that fires it).
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  void Fire(base::Error why);
  /// The reason, or an empty error while not fired.
  base::Error Reason() const;
  int fd() const { return fd_; }

 private:
  int fd_;
  mutable std::mutex mu_;
  base::Error why_;
};

/// Waits until fd has events, the deadline passes (timeoutErr) or the interrupt fires (its
/// reason). An interrupt may be null.
base::Status WaitFd(int fd, short events, const Interrupt* interrupt,
                    std::optional<SteadyTime> deadline, const base::Error& timeoutErr);

/// A TCP socket as a ByteStream. Reads and writes never block the descriptor itself, so a
/// socket handed over by a caller works in either mode.
class Socket final : public ByteStream {
 public:
  Socket(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::expected<size_t, base::Error> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;

  int fd() const { return fd_; }
  void SetInterrupt(const Interrupt* i) { interrupt_ = i; }
  /// Limits the waits from now on; nullopt removes the limit.
  void SetDeadline(std::optional<SteadyTime> deadline, base::Error timeoutErr = {});

 private:
  int fd_;
  bool owned_;
  const Interrupt* interrupt_ = nullptr;
  std::optional<SteadyTime> deadline_;
  base::Error timeoutErr_;
};

/// TLS settings of one client, made once and shared by its sessions.
class TlsConfig {
 public:
  static std::expected<std::shared_ptr<TlsConfig>, base::Error> New(bool verify,
                                                                   const std::string& caFile);
  ~TlsConfig();
  SSL_CTX* ctx() const { return ctx_; }
  bool verify() const { return verify_; }

 private:
  TlsConfig(SSL_CTX* ctx, bool verify) : ctx_(ctx), verify_(verify) {}
  SSL_CTX* ctx_;
  bool verify_;
};

/// A TLS client session over another stream, which must outlive it.
class Tls final : public ByteStream {
 public:
  Tls(ByteStream& lower, std::shared_ptr<TlsConfig> config);
  ~Tls() override;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;

  /// Runs the handshake with the server named host (SNI and certificate check).
  base::Status Handshake(const std::string& host);
  std::expected<size_t, base::Error> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;

  // Called by the BIO over the lower stream.
  int lowerRead(char* buf, int n);
  int lowerWrite(const char* buf, int n);

 private:
  /// The error of a failed TLS call: the lower stream's own error when it caused it.
  base::Error failure(int rc, std::string_view what);

  ByteStream& lower_;
  std::shared_ptr<TlsConfig> config_;
  SSL* ssl_ = nullptr;
  base::Error lowerErr_;
  bool lowerEOF_ = false;
};

/// Connects to host:port, each resolved address in turn, with the whole attempt bounded
/// by timeout (zero: none) and cut by the interrupt. Names resolve on a short-lived thread
/// so that the interrupt can end a hanging lookup. Returns a non-blocking socket with
/// TCP_NODELAY, and keep-alive probes every keepAlive when it is positive.
std::expected<int, base::Error> ConnectTcp(const std::string& host, int port,
                                           const Interrupt& interrupt,
                                           std::chrono::milliseconds timeout,
                                           std::chrono::milliseconds keepAlive,
                                           bool isProxy = false);

/// The first address of host (an IP literal stands for itself), as text.
std::expected<std::string, base::Error> ResolveFirst(const std::string& host,
                                                     const Interrupt& interrupt,
                                                     std::optional<SteadyTime> deadline);

}  // namespace tarnwick::platform::detail
