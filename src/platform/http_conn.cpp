/*
 * Supplies the blocking I/O beneath the HTTP client: an eventfd-backed Interrupt that other
 * threads fire to end waits, a poll wait bounded by that interrupt and a deadline, nonblocking
 * socket reads and writes that park in that wait on EAGAIN, TLS that routes OpenSSL's record I/O
 * through a custom BIO onto any lower ByteStream, and name resolution with TCP connect. Resolution
 * runs getaddrinfo on a detached thread that signals an eventfd, so the caller's wait stays
 * interruptible and timed. Tls keeps the lower stream's own error so timeouts, interrupts and
 * resets surface with their kind instead of OpenSSL's text. A socket deadline stays in force for
 * every later Read and Write until it is reset.
 */
#include "platform/http_conn.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "base/threads.h"

namespace tarnwick::platform::detail {

using base::Error;
using base::ErrorKind;
using base::Fail;
using Clock = std::chrono::steady_clock;

// ---- interrupts and waits -----------------------------------------------------------

Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// fd_ is -1 when eventfd failed; the client checks fd() before using an Interrupt.
Interrupt::~Interrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void Interrupt::Fire(Error why) {
  {
    std::lock_guard lock(mu_);
    // Only the first reason is kept, so the eventfd is written at most once.
    if (why_) return;
    why_ = std::move(why);
  }
  // Never drained: once fired, every later wait sees it at once.
  uint64_t one = 1;
  // The result is ignored: the counter only has to become nonzero for poll to report POLLIN.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// An empty Error until fired; callers test the result as a boolean.
Error Interrupt::Reason() const {
  std::lock_guard lock(mu_);
  return why_;
}

namespace {

Error sysErr(std::string_view what, int err) {
  // A reset gets its own kind so a reused pooled connection that fails this way can be retried on
  // a fresh one.
  if (err == ECONNRESET) return base::NewError("connection reset by peer", ErrorKind::kConnReset);
  return base::NewError(fmt::format("{}: {}", what, std::strerror(err)), ErrorKind::kNetwork);
}

}  // namespace

// Returns as soon as fd has any revents, hangup and error included, so the following recv or send
// reports the cause. The interrupt is checked before every poll, so a fired interrupt wins over
// readiness.
base::Status WaitFd(int fd, short events, const Interrupt* interrupt,
                    std::optional<SteadyTime> deadline, const Error& timeoutErr) {
  for (;;) {
    if (interrupt) {
      if (Error why = interrupt->Reason()) return Fail(why);
    }
    int wait = -1;
    if (deadline) {
      // Rounded up so a wait never ends early: 0.4 ms left polls for 1 ms rather than 0, and the
      // cap of 2^30 ms keeps it within int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // An empty timeoutErr falls back to a generic ETIMEDOUT text.
      if (left <= 0) return Fail(timeoutErr ? timeoutErr : sysErr("wait", ETIMEDOUT));
      wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    // Without an interrupt only the first entry is polled.
    pollfd p[2] = {{fd, events, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, interrupt ? 2 : 1, wait);
    // EINTR, a poll timeout and a fired interrupt all loop: the next pass returns the interrupt's
    // reason or, past the deadline, timeoutErr.
    if (n < 0 && errno != EINTR) return Fail(sysErr("poll", errno));
    if (n > 0 && p[0].revents != 0) return {};
  }
}

// ---- sockets -------------------------------------------------------------------------

Socket::~Socket() {
  // A socket that does not own its fd leaves it open.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void Socket::SetDeadline(std::optional<SteadyTime> deadline, Error timeoutErr) {
  deadline_ = deadline;
  timeoutErr_ = std::move(timeoutErr);
}

std::expected<size_t, Error> Socket::Read(char* buf, size_t n) {
  for (;;) {
    // MSG_DONTWAIT keeps recv nonblocking whatever the fd's mode, so all waiting happens in WaitFd
    // under the interrupt and deadline. 0 means the peer closed its side.
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysErr("read", errno));
    if (auto ok = WaitFd(fd_, POLLIN, interrupt_, deadline_, timeoutErr_); !ok) {
      return Fail(ok.error());
    }
  }
}

base::Status Socket::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal; partial
    // sends loop until all data is gone.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysErr("write", errno));
    if (auto ok = WaitFd(fd_, POLLOUT, interrupt_, deadline_, timeoutErr_); !ok) return ok;
  }
  return {};
}

// ---- TLS ------------------------------------------------------------------------------

namespace {

// The BIO's data is the Tls that created it, set in the Tls constructor.
Tls* tlsOf(BIO* b) { return static_cast<Tls*>(BIO_get_data(b)); }

/// A BIO whose reads and writes go to the Tls object's lower stream.
BIO_METHOD* streamMethod() {
  // Built once under static initialisation and shared by every BIO.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick stream");
    BIO_meth_set_write(m, [](BIO* b, const char* d, int n) { return tlsOf(b)->lowerWrite(d, n); });
    BIO_meth_set_read(m, [](BIO* b, char* d, int n) { return tlsOf(b)->lowerRead(d, n); });
    // Only flush answers 1; writes already go straight to the lower stream, so flushing has
    // nothing to do.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH; });
    // Marks the BIO initialised; the Tls pointer is attached after BIO_new.
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

/// The oldest queued OpenSSL error as text (the queue is cleared).
std::string sslText() {
  // The earliest error is kept; clearing the rest stops stale entries from leaking into a later
  // call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::expected<std::shared_ptr<TlsConfig>, Error> TlsConfig::New(bool verify,
                                                               const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail(base::NewError("cannot set up TLS: " + sslText(), ErrorKind::kNetwork));
  // The config owns ctx from here on, so every later failure return frees it through the
  // destructor.
  std::shared_ptr<TlsConfig> config(new TlsConfig(ctx, verify));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // A peer that closes without close_notify ends the stream; the HTTP framing judges
  // whether the body was complete.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One length-prefixed protocol name; sizeof - 1 drops the literal's terminating NUL.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Without verification no CA store is loaded.
  if (!verify) return config;
  // An empty caFile means the system's default store; otherwise only the given file is trusted.
  bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                               : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
  if (!loaded) {
    ERR_clear_error();
    return Fail(base::NewError(
        caFile.empty() ? "cannot load the system's CA certificates"
                       : fmt::format("error setting certificate file: {}", caFile),
        ErrorKind::kNetwork));
  }
  return config;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// lower is held by reference and must outlive the Tls. ssl_ may stay null; Handshake then reports
// it.
Tls::Tls(ByteStream& lower, std::shared_ptr<TlsConfig> config)
    : lower_(lower), config_(std::move(config)), ssl_(SSL_new(config_->ctx())) {
  if (!ssl_) return;
  BIO* bio = BIO_new(streamMethod());
  BIO_set_data(bio, this);
  // One BIO serves both directions; the SSL object takes it over and frees it in SSL_free.
  SSL_set_bio(ssl_, bio, bio);
}

Tls::~Tls() {
  if (ssl_) SSL_free(ssl_);
}

int Tls::lowerRead(char* buf, int n) {
  auto got = lower_.Read(buf, static_cast<size_t>(n));
  if (!got) {
    lowerErr_ = got.error();
    return -1;
  }
  // Recorded so Read can treat a close without close_notify as the end of the stream.
  if (*got == 0) lowerEOF_ = true;
  return static_cast<int>(*got);
}

int Tls::lowerWrite(const char* buf, int n) {
  if (auto ok = lower_.Write(std::string_view(buf, static_cast<size_t>(n))); !ok) {
    lowerErr_ = ok.error();
    return -1;
  }
  return n;
}

Error Tls::failure(int rc, std::string_view what) {
  // Taken first, before any clearing of the error queue it depends on.
  int code = SSL_get_error(ssl_, rc);
  // Order of blame: the lower stream's own error, then a failed certificate check, then a peer
  // close, then OpenSSL's text.
  if (lowerErr_) {
    ERR_clear_error();
    return lowerErr_;
  }
  long verify = SSL_get_verify_result(ssl_);
  if (config_->verify() && verify != X509_V_OK) {
    ERR_clear_error();
    return base::NewError(
        fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify)),
        ErrorKind::kNetwork);
  }
  if (code == SSL_ERROR_SYSCALL || lowerEOF_) {
    ERR_clear_error();
    return base::NewError(fmt::format("TLS {}: connection closed by peer", what),
                          ErrorKind::kNetwork);
  }
  return base::NewError(fmt::format("TLS {}: {}", what, sslText()), ErrorKind::kNetwork);
}

base::Status Tls::Handshake(const std::string& host) {
  if (!ssl_) return Fail(base::NewError("cannot set up TLS: " + sslText(), ErrorKind::kNetwork));
  bool ip = isIPLiteral(host);
  // SNI only for names; an IP literal is checked against the certificate's IP entries instead.
  if (!ip) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (config_->verify()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  // So SSL_get_error sees only errors from this call.
  ERR_clear_error();
  int rc = SSL_connect(ssl_);
  if (rc == 1) return {};
  return Fail(failure(rc, "handshake"));
}

std::expected<size_t, Error> Tls::Read(char* buf, size_t n) {
  ERR_clear_error();
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) return got;
  // The peer's close_notify is a clean end of stream.
  if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return size_t{0};
  // A lower EOF without close_notify is also an end, matching SSL_OP_IGNORE_UNEXPECTED_EOF; the
  // HTTP framing decides if the body was whole.
  if (!lowerErr_ && lowerEOF_) {
    ERR_clear_error();
    return size_t{0};
  }
  return Fail(failure(rc, "read"));
}

base::Status Tls::Write(std::string_view data) {
  ERR_clear_error();
  size_t written = 0;
  // Empty data returns before OpenSSL is called.
  if (data.empty()) return {};
  int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
  if (rc == 1) return {};
  return Fail(failure(rc, "write"));
}

// ---- resolving and connecting ---------------------------------------------------------

namespace {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

/// One lookup on its own thread; whoever waits longest frees it.
struct Lookup {
  Lookup() : done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Lookup() {
    if (done >= 0) ::close(done);
  }
  // Signalled once rc and addrs are stored; mu guards both. Held by shared_ptr by the caller and
  // the lookup thread, so a caller that gives up leaves the thread writing into a live object.
  int done;
  std::mutex mu;
  int rc = 0;
  std::vector<Address> addrs;
};

// The address is zero-initialised and the port stored in network byte order; no lookup is made.
std::optional<Address> literal(const std::string& host, int port) {
  Address a;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *s4;
    return a;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *s6;
    return a;
  }
  return std::nullopt;
}

std::expected<std::vector<Address>, Error> resolve(const std::string& host, int port,
                                                   const Interrupt& interrupt,
                                                   std::optional<SteadyTime> deadline,
                                                   bool isProxy) {
  if (auto a = literal(host, port)) return std::vector<Address>{*a};
  // "localhost" and its subdomains are this machine's loopback, never a lookup.
  std::string name = base::AsciiLower(host);
  // A trailing dot is dropped: "LocalHost." becomes "localhost".
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) {
    // IPv4 loopback first, then IPv6; ConnectTcp tries them in that order.
    return std::vector<Address>{*literal("127.0.0.1", port), *literal("::1", port)};
  }
  // Also passed as WaitFd's timeout error, so a deadline during the lookup reads as a failure to
  // resolve.
  Error failed = base::NewError(
      fmt::format("Could not resolve {}: {}", isProxy ? "proxy" : "host", host),
      ErrorKind::kNetwork);
  auto lookup = std::make_shared<Lookup>();
  if (lookup->done < 0) return Fail(sysErr("eventfd", errno));
  // host and port are copied into the thread, which may outlive this call.
  auto started = base::RunDetached([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<Address> addrs;
    for (addrinfo* p = rc == 0 ? res : nullptr; p; p = p->ai_next) {
      // Entries larger than the storage are skipped.
      if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Address a;
      std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
      a.len = p->ai_addrlen;
      addrs.push_back(a);
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->addrs = std::move(addrs);
    uint64_t one = 1;
    // Signalled under the lock after storing, so the woken waiter reads complete results.
    [[maybe_unused]] ssize_t n = ::write(lookup->done, &one, sizeof one);
  });
  if (!started) return Fail(started.error());
  if (auto ok = WaitFd(lookup->done, POLLIN, &interrupt, deadline, failed); !ok) {
    return Fail(ok.error());
  }
  std::lock_guard lock(lookup->mu);
  // A lookup error and an empty result fail alike, so a successful return is never empty.
  if (lookup->rc != 0 || lookup->addrs.empty()) return Fail(failed);
  return lookup->addrs;
}

void setKeepAlive(int fd, std::chrono::milliseconds period) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (period.count() <= 0) return;
  // Rounded up to whole seconds, at least 1: 1500 ms gives 2 s and 1 ms gives 1 s; idle time and
  // probe interval both take it.
  int secs = static_cast<int>(std::max<int64_t>(1, (period.count() + 999) / 1000));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// One deadline covers resolving and every connect attempt. Addresses are tried in order; a failed
// socket or refused connect moves on, while a timeout or interrupt ends all attempts. The returned
// fd is nonblocking and the caller's to close.
std::expected<int, Error> ConnectTcp(const std::string& host, int port, const Interrupt& interrupt,
                                     std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds keepAlive, bool isProxy) {
  auto start = Clock::now();
  std::optional<SteadyTime> deadline;
  if (timeout.count() > 0) deadline = start + timeout;
  auto failed = [&](std::string_view why) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return base::NewError(
        fmt::format("Failed to connect to {} port {} after {} ms: {}", host, port, ms, why),
        ErrorKind::kNetwork);
  };
  Error timedOut = base::NewError(
      fmt::format("Connection timed out after {} milliseconds", timeout.count()),
      ErrorKind::kNetwork);
  auto addrs = resolve(host, port, interrupt, deadline, isProxy);
  if (!addrs) return Fail(addrs.error());
  for (const Address& a : *addrs) {
    int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    // A nonblocking connect usually reports EINPROGRESS; writability means it finished and
    // SO_ERROR tells how.
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto ok = WaitFd(fd, POLLOUT, &interrupt, deadline, timedOut); !ok) {
        ::close(fd);
        // An interrupt keeps its own error; any other wait failure is reported as a timeout.
        if (interrupt.Reason()) return Fail(ok.error());
        return Fail(failed("Timeout was reached"));
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      // An immediate success keeps rc 0; any other immediate failure closes the socket and tries
      // the next address.
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) {
      setKeepAlive(fd, keepAlive);
      return fd;
    }
    ::close(fd);
  }
  return Fail(failed("Couldn't connect to server"));
}

// Port 0 because only the address is used; the first result is rendered as text.
std::expected<std::string, Error> ResolveFirst(const std::string& host, const Interrupt& interrupt,
                                               std::optional<SteadyTime> deadline) {
  auto addrs = resolve(host, 0, interrupt, deadline, false);
  if (!addrs) return Fail(addrs.error());
  // front() has an element: resolve never succeeds with an empty list.
  const Address& a = addrs->front();
  char buf[INET6_ADDRSTRLEN] = {};
  // Picks the address field that matches the family for inet_ntop.
  const void* raw =
      a.addr.ss_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&a.addr)->sin6_addr);
  if (!::inet_ntop(a.addr.ss_family, raw, buf, sizeof buf)) {
    return Fail(base::NewError("Could not resolve host: " + host, ErrorKind::kNetwork));
  }
  return std::string(buf);
}

}  // namespace tarnwick::platform::detail
