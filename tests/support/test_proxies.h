// Small proxies on 127.0.0.1 for tests: an HTTP proxy (CONNECT tunnels and forwarded
// absolute-form requests) and a SOCKS5 proxy (optionally with user name and password).
// Each records what it was asked for, then connects to one fixed upstream port whatever
// the target, so tests can name hosts that do not resolve.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::testsupport {

/// Accepts connections on 127.0.0.1 and serves each on its own thread until stopped.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || stop_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  virtual ~LoopbackServer() {
    Stop();
    close(listen_);
    close(stop_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }

  /// Connects to 127.0.0.1:port; -1 when nothing listens there.
  static int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 protected:
  /// Serves one accepted connection; the caller closes fd afterwards.
  virtual void Serve(int fd) = 0;

  /// Derived classes call Start at the end of their constructor and Stop first in their
  /// destructor, so that Serve never runs on a half-built or half-destroyed object.
  void Start() {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
  }

  /// Waits until fd can be read; false once the server stops.
  bool WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  /// Copies bytes both ways until either side closes or the server stops.
  void Relay(int a, int b) const {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents & POLLIN) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
          return;
        }
      }
    }
  }

  /// Buffered reads from one connection.
  class Reader {
   public:
    Reader(const LoopbackServer& server, int fd) : server_(server), fd_(fd) {}
    /// True once n unread bytes are buffered; false on end of stream or stop.
    bool Need(size_t n) {
      while (buf_.size() - pos_ < n) {
        if (!fill()) return false;
      }
      return true;
    }
    std::string Take(size_t n) {
      std::string out = buf_.substr(pos_, n);
      pos_ += n;
      return out;
    }
    uint8_t Byte() { return static_cast<uint8_t>(buf_[pos_++]); }
    /// Everything up to and including delim; nothing on end of stream or stop.
    std::optional<std::string> Until(std::string_view delim) {
      for (;;) {
        size_t at = buf_.find(delim, pos_);
        if (at != std::string::npos) return Take(at + delim.size() - pos_);
        if (!fill()) return std::nullopt;
      }
    }
    std::string Rest() { return Take(buf_.size() - pos_); }

   private:
    bool fill() {
      if (!server_.WaitReadable(fd_)) return false;
      char tmp[4096];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    const LoopbackServer& server_;
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
  };

 private:
  void acceptLoop() {
    while (WaitReadable(listen_)) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }

  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  bool stopped_ = false;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

/// Accepts and at once closes every connection: a peer that breaks any TLS handshake.
class ClosingServer final : public LoopbackServer {
 public:
  ClosingServer() { Start(); }
  ~ClosingServer() override { Stop(); }

 protected:
  void Serve(int) override {}
};

/// A recording proxy; every connection it makes goes to 127.0.0.1:upstreamPort.
class TestProxy final : public LoopbackServer {
 public:
  enum class Protocol { kHttp, kSocks5 };

  /// With a user name, the SOCKS5 proxy insists on user/password authentication.
  TestProxy(Protocol protocol, int upstreamPort, std::optional<std::string> socksUser = {},
            std::string socksPassword = "")
      : protocol_(protocol),
        upstream_(upstreamPort),
        socksUser_(std::move(socksUser)),
        socksPassword_(std::move(socksPassword)) {
    Start();
  }
  ~TestProxy() override { Stop(); }

  /// "http://127.0.0.1:<port>" or "socks5h://127.0.0.1:<port>" and the like.
  std::string URL(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(Port());
  }
  /// What clients asked for, in order: "CONNECT host:port", "GET http://host:port/path"
  /// (the first request of each forwarding connection), or "host:port" for SOCKS5.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(logMu_);
    return targets_;
  }
  /// From now on the HTTP proxy answers 407 to every request that does not present exactly
  /// these Basic credentials ("user:password").
  void RequireBasic(std::string userPassword) {
    std::lock_guard lock(logMu_);
    requiredBasic_ = std::move(userPassword);
  }
  /// Credentials the clients presented, as "user:password".
  std::vector<std::string> Credentials() const {
    std::lock_guard lock(logMu_);
    return credentials_;
  }

 protected:
  void Serve(int fd) override {
    Reader in(*this, fd);
    if (protocol_ == Protocol::kHttp) {
      serveHttp(fd, in);
    } else {
      serveSocks(fd, in);
    }
  }

 private:
  void record(std::vector<std::string>& list, std::string entry) {
    std::lock_guard lock(logMu_);
    list.push_back(std::move(entry));
  }

  static std::string base64Decode(std::string_view s) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
      size_t v = kAlphabet.find(c);
      if (v == std::string_view::npos) break;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xff);
      }
    }
    return out;
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void serveHttp(int fd, Reader& in) {
    std::optional<std::string> head = in.Until("\r\n\r\n");
    if (!head) return;
    std::string line = head->substr(0, head->find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string lowerHead = lower(*head);
    std::optional<std::string> presented;
    if (size_t at = lowerHead.find("\r\nproxy-authorization: basic "); at != std::string::npos) {
      size_t start = at + std::string_view("\r\nproxy-authorization: basic ").size();
      presented = base64Decode(head->substr(start, head->find("\r\n", start) - start));
      record(credentials_, *presented);
    }
    record(targets_, method + " " + target);
    if (auto required = requiredBasic(); required && presented != required) {
      WriteAll(fd,
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
               "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int up = ConnectLoopback(upstream_);
    if (up < 0) {
      WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (method == "CONNECT") {
      WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      WriteAll(up, in.Rest());
    } else {
      // One request per connection, so that every forwarded request is recorded.
      std::string forwarded = head->substr(0, head->size() - 2) + "Connection: close\r\n\r\n";
      WriteAll(up, forwarded + in.Rest());
    }
    Relay(fd, up);
    close(up);
  }

  void serveSocks(int fd, Reader& in) {
    if (!in.Need(2) || in.Byte() != 5) return;
    size_t methodCount = in.Byte();
    if (!in.Need(methodCount)) return;
    std::string methods = in.Take(methodCount);
    if (socksUser_) {
      if (methods.find('\x02') == std::string::npos) {
        WriteAll(fd, std::string("\x05\xff", 2));
        return;
      }
      WriteAll(fd, std::string("\x05\x02", 2));
      if (!in.Need(2)) return;
      in.Byte();
      size_t userLen = in.Byte();
      if (!in.Need(userLen + 1)) return;
      std::string user = in.Take(userLen);
      size_t passLen = in.Byte();
      if (!in.Need(passLen)) return;
      std::string pass = in.Take(passLen);
      record(credentials_, user + ":" + pass);
      bool ok = user == *socksUser_ && pass == socksPassword_;
      WriteAll(fd, ok ? std::string("\x01\x00", 2) : std::string("\x01\x01", 2));
      if (!ok) return;
    } else {
      WriteAll(fd, std::string("\x05\x00", 2));
    }
    std::optional<std::string> target = readSocksTarget(in);
    if (!target) return;
    record(targets_, *target);
    int up = ConnectLoopback(upstream_);
    if (up < 0) {
      WriteAll(fd, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
      return;
    }
    WriteAll(fd, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    Relay(fd, up);
    close(up);
  }

  // "host:port" of a CONNECT request (IPv4, domain name or [IPv6]).
  static std::optional<std::string> readSocksTarget(Reader& in) {
    if (!in.Need(4)) return std::nullopt;
    in.Byte();
    if (in.Byte() != 1) return std::nullopt;  // CONNECT only
    in.Byte();
    uint8_t type = in.Byte();
    std::string host;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == 1) {
      if (!in.Need(4)) return std::nullopt;
      std::string raw = in.Take(4);
      host = inet_ntop(AF_INET, raw.data(), text, sizeof text);
    } else if (type == 3) {
      if (!in.Need(1)) return std::nullopt;
      size_t len = in.Byte();
      if (!in.Need(len)) return std::nullopt;
      host = in.Take(len);
    } else if (type == 4) {
      if (!in.Need(16)) return std::nullopt;
      std::string raw = in.Take(16);
      host = "[" + std::string(inet_ntop(AF_INET6, raw.data(), text, sizeof text)) + "]";
    } else {
      return std::nullopt;
    }
    if (!in.Need(2)) return std::nullopt;
    int port = in.Byte() << 8;
    port |= in.Byte();
    return host + ":" + std::to_string(port);
  }

  Protocol protocol_;
  int upstream_;
  std::optional<std::string> socksUser_;
  std::string socksPassword_;
  std::optional<std::string> requiredBasic() const {
    std::lock_guard lock(logMu_);
    return requiredBasic_;
  }

  mutable std::mutex logMu_;
  std::vector<std::string> targets_;
  std::vector<std::string> credentials_;
  std::optional<std::string> requiredBasic_;
};

}  // namespace tarnwick::testsupport
