/*
 * Implements the raw HTTP peer. The constructor binds a free loopback port and starts an accept
 * thread, which starts one thread per connection. Each connection thread reads one request,
 * numbers it under the mutex, runs the script with a HostileConn, counts it done, notifies waiters
 * and shuts the socket down. Every loop polls in 100 ms steps and checks the shared stopping flag,
 * which is how the destructor gets all threads to finish. Also holds helpers for peak resident
 * size and for hand-built heads and chunks.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::testsupport {

bool HostileConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Checked before each poll, so a script stuck on a client that never reads still notices
    // stopping within about 100 ms.
    if (stopping_.load()) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 100) < 0) return false;
    // A timeout leaves revents empty and loops; POLLERR or POLLHUP fall through so that send
    // itself reports the failure.
    if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    sent_ += static_cast<size_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HostileConn::SendForever(std::string_view piece, size_t limit) {
  // Counts whole pieces, so the total may pass limit: with limit 10 and a 4-byte piece, pieces go
  // at 0, 4 and 8, sending 12 bytes.
  for (size_t sent = 0; sent < limit; sent += piece.size()) {
    if (!Send(piece)) return false;
  }
  return true;
}

bool HostileConn::WaitClientClose(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // The received bytes are discarded; only end of stream or a hard error counts as the client
    // closing.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

void HostileConn::Cut() { ::shutdown(fd_, SHUT_RDWR); }

struct HostileServer::Impl {
  Script script;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> sent{0};
  std::thread acceptor;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::thread> conns;
  std::vector<int> fds;
  size_t requests = 0;
  size_t done = 0;

  /// Reads one request; false when the client closed first.
  bool readRequest(int fd, std::string& buf, std::string& request) {
    char tmp[16384];
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = buf.substr(0, end + 4);
        std::string lower;
        // The lowercased copy keeps the offsets of head, so a position found in lower indexes head
        // too.
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
          // 17 is the length of "\r\ncontent-length:"; stoul skips the spaces after it and stops
          // at the "\r", so "Content-Length: 5" gives 5.
          length = std::stoul(head.substr(at + 17));
        }
        // Waits until the whole body is buffered; any bytes past it stay in buf.
        if (buf.size() >= end + 4 + length) {
          request = buf.substr(0, end + 4 + length);
          buf.erase(0, end + 4 + length);
          return true;
        }
      }
      if (stopping.load()) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  void serve(int fd) {
    std::string buf, request;
    while (readRequest(fd, buf, request)) {
      size_t index;
      {
        std::lock_guard lock(mu);
        // The index runs across all connections, in the order their requests finished reading.
        index = requests++;
      }
      HostileConn conn(fd, stopping, sent);
      try {
        // Exceptions are swallowed so that the request is still counted done and the socket still
        // shut down.
        script(index, request, conn);
      } catch (...) {
      }
      {
        std::lock_guard lock(mu);
        ++done;
      }
      cv.notify_all();
      break;  // every script ends its connection
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  void acceptLoop() {
    while (!stopping.load()) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Under mu, so the destructor's swap of conns cannot meet a half-done push.
      std::lock_guard lock(mu);
      fds.push_back(fd);
      conns.emplace_back([this, fd] { serve(fd); });
    }
  }
};

HostileServer::HostileServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("hostile server: cannot listen");
  }
  impl_->port = ntohs(a.sin_port);
  // The thread captures this, which is why the server cannot be copied.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

HostileServer::~HostileServer() {
  impl_->stopping = true;
  // Joining the acceptor first means no connection thread is added after conns is swapped out.
  impl_->acceptor.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& t : conns) t.join();
  // Descriptors close only after every thread using them has joined, so a number cannot be reused
  // while a script still writes to it.
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listenFd);
}

std::string HostileServer::BaseURL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

size_t HostileServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t HostileServer::BytesSent() const { return impl_->sent.load(); }

bool HostileServer::WaitScriptsDone(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  // The predicate form returns the predicate's final value, so it is true even if done reached n
  // exactly as the bound ran out.
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->done >= n; });
}

bool ResetPeakRss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size.
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

size_t PeakRssKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    // Other lines fail sscanf at their first literal and leave kib unchanged, so it stays 0 when
    // VmHWM is absent.
    if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

std::string RawHead(int status, std::string_view headers) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
  out += headers;
  out += "\r\n";
  return out;
}

std::string RawChunk(std::string_view data) {
  // The size is hex: "abc" gives "3\r\nabc\r\n", and empty data gives "0\r\n\r\n", the last chunk.
  return fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n";
}

}  // namespace tarnwick::testsupport
