// A raw-socket HTTP/1.1 server: the scripts need control that a server library does not
// give, such as a TCP reset in the middle of a body, framing of our choosing and a
// connection that stays open sending nothing.
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tarnwick::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

constexpr size_t kMaxHeadBytes = 64 * 1024;
// Longest wait for sent bytes to be acknowledged before a reset, so that the client
// receives every piece before the RST (a reset discards unacknowledged data).
constexpr milliseconds kDrainBound{5000};
// Longest wait for the client's own close after ours, so that our close is a FIN
// and not a reset caused by bytes the client sent late.
constexpr milliseconds kLingerBound{2000};
constexpr int kDrainPollMs = 2;
// A held piece: how often its file is looked for, and how long at most.
constexpr int kHoldPollMs = 10;
constexpr milliseconds kHoldBound{600000};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated header value lists token, compared case-insensitively.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalFold(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return &value;
  }
  return nullptr;
}

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

std::optional<uint64_t> parseNumber(std::string_view text, int base) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9')                 ? c - '0'
                : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
    if (digit < 0) return std::nullopt;
    n = n * base + digit;
  }
  return n;
}

// How a step on a connection ended.
enum class Io { kOk, kTimeout, kPeerGone, kStopped, kBad };

// One accepted, non-blocking socket with its unparsed input. Every wait also watches the
// server's stop signal (an eventfd that stays readable once the server stops), so no
// call blocks past a stop. Owned by the connection's thread; closes the socket when done.
class Wire {
 public:
  Wire(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Waits for events on the socket; kOk when it has some (including hang-up and error).
  Io await(short events, int timeoutMs) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, events, 0}};
    int n;
    do n = ::poll(fds, 2, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n < 0) return Io::kPeerGone;
    if (fds[0].revents != 0) return Io::kStopped;
    return n == 0 ? Io::kTimeout : Io::kOk;
  }

  // Reads one line without its CR LF (a bare LF is accepted too).
  Io readLine(std::string* line) {
    for (size_t scanned = 0;;) {
      size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        line->assign(buf_, 0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.erase(0, nl + 1);
        return Io::kOk;
      }
      if (buf_.size() > kMaxHeadBytes) return Io::kBad;
      scanned = buf_.size();
      if (Io io = fill(); io != Io::kOk) return io;
    }
  }

  // Appends exactly n more bytes to out.
  Io readExact(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (Io io = fill(); io != Io::kOk) return io;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return Io::kOk;
  }

  Io writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Io io = await(POLLOUT, -1); io != Io::kOk) return io;
      } else if (n < 0 && errno != EINTR) {
        return Io::kPeerGone;  // EPIPE, ECONNRESET: the client left
      }
    }
    return Io::kOk;
  }

  // Waits out a delay; ends early when the server stops or the client closes its side.
  // Only a close wakes it, not further bytes from the client (POLLRDHUP without POLLIN).
  Io pause(milliseconds delay) {
    const auto deadline = Clock::now() + delay;
    for (;;) {
      Io io = await(POLLRDHUP, msUntil(deadline));
      if (io == Io::kOk) return Io::kPeerGone;
      if (io != Io::kTimeout) return io;
      if (Clock::now() >= deadline) return Io::kOk;
    }
  }

  // Waits until a file exists at path; ends early like pause(). Past the bound it goes
  // on, so a test that never releases fails on what it sees rather than hanging.
  Io holdUntil(const std::string& path) {
    const auto deadline = Clock::now() + kHoldBound;
    while (::access(path.c_str(), F_OK) != 0 && Clock::now() < deadline) {
      Io io = await(POLLRDHUP, kHoldPollMs);
      if (io == Io::kOk) return Io::kPeerGone;
      if (io != Io::kTimeout) return io;
    }
    return Io::kOk;
  }

  // Keeps the connection open until the client closes it or the server stops.
  void hang() { await(POLLRDHUP, -1); }

  // Sends a TCP reset once the client has acknowledged everything written so far.
  void reset() {
    const auto deadline = Clock::now() + kDrainBound;
    int unacked = 0;
    while (::ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked > 0 && Clock::now() < deadline) {
      if (await(POLLRDHUP, kDrainPollMs) != Io::kTimeout) break;
    }
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    closeNow();
  }

  // Ends the connection with a FIN, then waits a little for the client's close while
  // discarding what it still sends.
  void closeGracefully() {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + kLingerBound;
    char scratch[4096];
    while (await(POLLIN, msUntil(deadline)) == Io::kOk) {
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    closeNow();
  }

 private:
  Io fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return Io::kOk;
      }
      if (n == 0) return Io::kPeerGone;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kPeerGone;
      if (Io io = await(POLLIN, -1); io != Io::kOk) return io;
    }
  }

  void closeNow() {
    ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  int stopFd_;
  std::string buf_;
};

Io readChunkedBody(Wire& wire, std::string* body) {
  std::string line;
  for (;;) {
    if (Io io = wire.readLine(&line); io != Io::kOk) return io;
    std::string_view sizeText = trimOws(std::string_view(line).substr(0, line.find(';')));
    std::optional<uint64_t> size = parseNumber(sizeText, 16);
    if (!size) return Io::kBad;
    if (*size == 0) break;
    if (Io io = wire.readExact(*size, body); io != Io::kOk) return io;
    if (Io io = wire.readLine(&line); io != Io::kOk) return io;
    if (!line.empty()) return Io::kBad;
  }
  do {  // trailer fields, dropped, up to the blank line
    if (Io io = wire.readLine(&line); io != Io::kOk) return io;
  } while (!line.empty());
  return Io::kOk;
}

Io readBody(Wire& wire, std::string_view version, RecordedRequest* req) {
  const std::string te = req->Header("Transfer-Encoding");
  const std::string cl = req->Header("Content-Length");
  const bool chunked = hasToken(te, "chunked");
  if (!te.empty() && !chunked) return Io::kBad;  // no way to find the body's end
  std::optional<uint64_t> length;
  if (!chunked && !cl.empty()) {
    length = parseNumber(trimOws(cl), 10);
    if (!length) return Io::kBad;
  }
  const bool hasBody = chunked || (length && *length > 0);
  if (hasBody && version != "HTTP/1.0" && equalFold(req->Header("Expect"), "100-continue")) {
    if (Io io = wire.writeAll("HTTP/1.1 100 Continue\r\n\r\n"); io != Io::kOk) return io;
  }
  if (chunked) return readChunkedBody(wire, &req->body);
  if (length) return wire.readExact(*length, &req->body);
  return Io::kOk;
}

Io readHeaderFields(Wire& wire, size_t headBytes, Headers* headers) {
  std::string line;
  for (;;) {
    if (Io io = wire.readLine(&line); io != Io::kOk) return io;
    if (line.empty()) return Io::kOk;
    headBytes += line.size();
    if (headBytes > kMaxHeadBytes) return Io::kBad;
    if (line[0] == ' ' || line[0] == '\t') {  // obsolete line folding: continues the value
      if (headers->empty()) return Io::kBad;
      headers->back().second += ' ';
      headers->back().second += trimOws(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return Io::kBad;
    std::string_view name = std::string_view(line).substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return Io::kBad;
    headers->emplace_back(name, trimOws(std::string_view(line).substr(colon + 1)));
  }
}

// Reads one whole request. kPeerGone when the client closed instead of sending one.
Io readRequest(Wire& wire, RecordedRequest* req, bool* keepAlive) {
  std::string line;
  do {  // blank lines before a request line are allowed
    if (Io io = wire.readLine(&line); io != Io::kOk) return io;
  } while (line.empty());
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return Io::kBad;
  req->method = line.substr(0, sp1);
  req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  if (req->method.empty() || req->target.empty() || !version.starts_with("HTTP/1.")) {
    return Io::kBad;
  }
  if (Io io = readHeaderFields(wire, line.size(), &req->headers); io != Io::kOk) return io;
  const std::string connection = req->Header("Connection");
  *keepAlive =
      version == "HTTP/1.0" ? hasToken(connection, "keep-alive") : !hasToken(connection, "close");
  return readBody(wire, version, req);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Informational and 204 answers carry neither a body nor a framing header.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string responseHead(const ScriptedResponse& r) {
  using Framing = ScriptedResponse::Framing;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                                 r.reason ? *r.reason : std::string(reasonPhrase(r.status)));
  for (const auto& [name, value] : r.headers) head += fmt::format("{}: {}\r\n", name, value);
  const bool framed = r.status >= 200 && r.status != 204;
  if (framed && r.framing == Framing::kContentLength && !findHeader(r.headers, "Content-Length")) {
    size_t total = 0;
    for (const ScriptedPiece& piece : r.body) total += piece.data.size();
    if (r.end != ScriptedResponse::End::kClean) ++total;  // the body must stay unfinished
    head += fmt::format("Content-Length: {}\r\n", total);
  }
  if (framed && r.framing == Framing::kChunked && !findHeader(r.headers, "Transfer-Encoding")) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
  return head;
}

// What is left to do with a connection after a response.
enum class Next { kKeepAlive, kClose, kDone };

Io writePieces(Wire& wire, const ScriptedResponse& r) {
  const bool chunked = r.framing == ScriptedResponse::Framing::kChunked;
  for (const ScriptedPiece& piece : r.body) {
    if (!piece.holdUntil.empty()) {
      if (Io io = wire.holdUntil(piece.holdUntil); io != Io::kOk) return io;
    }
    if (piece.delayBefore > milliseconds::zero()) {
      if (Io io = wire.pause(piece.delayBefore); io != Io::kOk) return io;
    }
    if (piece.data.empty()) continue;  // an empty chunk would end the body
    Io io = chunked ? wire.writeAll(fmt::format("{:x}\r\n{}\r\n", piece.data.size(), piece.data))
                    : wire.writeAll(piece.data);
    if (io != Io::kOk) return io;
  }
  return Io::kOk;
}

Next sendResponse(Wire& wire, const ScriptedResponse& r, bool withBody, bool keepAlive) {
  if (wire.writeAll(responseHead(r)) != Io::kOk) return Next::kDone;
  if (withBody && writePieces(wire, r) != Io::kOk) return Next::kDone;
  switch (r.end) {
    case ScriptedResponse::End::kReset:
      wire.reset();
      return Next::kDone;
    case ScriptedResponse::End::kHang:
      wire.hang();
      return Next::kDone;
    case ScriptedResponse::End::kClean:
      break;
  }
  if (withBody && r.framing == ScriptedResponse::Framing::kChunked &&
      wire.writeAll("0\r\n\r\n") != Io::kOk) {
    return Next::kDone;
  }
  const std::string* connection = findHeader(r.headers, "Connection");
  if (r.framing == ScriptedResponse::Framing::kUntilClose || !keepAlive ||
      (connection && hasToken(*connection, "close"))) {
    return Next::kClose;
  }
  return Next::kKeepAlive;
}

ScriptedResponse textResponse(int status, std::string text) {
  return ScriptedResponse{.status = status,
                          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                          .body = {{std::move(text)}}};
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 11\r\nConnection: close\r\n\r\nbad request";

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : std::string();
}

std::string RecordedRequest::Path() const {
  std::string_view path = target;
  if (size_t scheme = path.find("://");
      scheme != std::string_view::npos && !path.starts_with("/")) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return std::string(path.substr(0, path.find('?')));
}

/// The server's state: the sockets, the script and the record, all guarded by mu_
/// except the descriptors, which are fixed from construction to destruction.
class ScriptedServer::Impl {
 public:
  explicit Impl(std::string address) : address_(std::move(address)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
      closeDescriptors();
      throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                              "scripted server: bind address " + address_);
    }
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (stopFd_ < 0 || listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::error_code ec(errno, std::generic_category());
      closeDescriptors();
      throw std::system_error(ec, "scripted server: listen on " + address_);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    std::map<int, std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& [id, worker] : workers) worker.join();
    closeDescriptors();
  }

  ScriptedResponse answer(const RecordedRequest& req) {
    Handler handler;
    std::optional<ScriptedResponse> queued;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (auto it = routes_.find({req.method, req.Path()}); it != routes_.end()) {
        handler = it->second;
      } else if (!queue_.empty()) {
        queued = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    changed_.notify_all();
    if (handler) return callHandler(handler, req);
    if (queued) return std::move(*queued);
    return textResponse(500, "no scripted response");
  }

  const std::string address_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a request arrived or a connection opened/closed
  std::deque<ScriptedResponse> queue_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
  size_t open_ = 0;
  size_t total_ = 0;

 private:
  static ScriptedResponse callHandler(const Handler& handler, const RecordedRequest& req) {
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return textResponse(500, std::string("route handler failed: ") + e.what());
    } catch (...) {
      return textResponse(500, "route handler failed");
    }
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents != 0) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;  // the client gave up already, or out of descriptors for now
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece goes out now
      startWorker(fd);
    }
  }

  void startWorker(int fd) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      for (int id : finished_) {
        finished.push_back(std::move(workers_[id]));
        workers_.erase(id);
      }
      finished_.clear();
      int id = static_cast<int>(++total_);
      ++open_;
      workers_.emplace(id, std::thread([this, fd, id] { serveConnection(fd, id); }));
    }
    changed_.notify_all();
    for (std::thread& t : finished) t.join();
  }

  void serveConnection(int fd, int id) {
    try {
      Wire wire(fd, stopFd_);
      serve(wire, id);
    } catch (...) {
      // The connection ends; the next one is served as usual.
    }
    {
      std::lock_guard lock(mu_);
      --open_;
      finished_.push_back(id);
    }
    changed_.notify_all();
  }

  void serve(Wire& wire, int id) {
    for (;;) {
      RecordedRequest req;
      req.connection = id;
      bool keepAlive = false;
      Io io = readRequest(wire, &req, &keepAlive);
      if (io == Io::kBad) {
        if (wire.writeAll(kBadRequest) == Io::kOk) wire.closeGracefully();
        return;
      }
      if (io != Io::kOk) return;
      ScriptedResponse r = answer(req);
      const bool withBody = req.method != "HEAD" && statusHasBody(r.status);
      Next next = sendResponse(wire, r, withBody, keepAlive);
      if (next == Next::kClose) wire.closeGracefully();
      if (next != Next::kKeepAlive) return;
    }
  }

  void closeDescriptors() {
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  int stopFd_ = -1;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::map<int, std::thread> workers_;  // by connection id
  std::vector<int> finished_;           // ids of workers that returned, joined at next accept
};

ScriptedServer::ScriptedServer() : ScriptedServer("127.0.0.1") {}

ScriptedServer::ScriptedServer(std::string address)
    : impl_(std::make_unique<Impl>(std::move(address))) {}

std::string ScriptedServer::Address() const { return impl_->address_; }

ScriptedServer::~ScriptedServer() = default;

int ScriptedServer::Port() const { return impl_->port_; }

std::string ScriptedServer::BaseURL() const {
  return fmt::format("http://{}:{}", impl_->address_, impl_->port_);
}

void ScriptedServer::Enqueue(ScriptedResponse r) {
  std::lock_guard lock(impl_->mu_);
  impl_->queue_.push_back(std::move(r));
}

void ScriptedServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu_);
  impl_->routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

bool ScriptedServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->requests_.size() >= n; });
}

size_t ScriptedServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->open_;
}

bool ScriptedServer::WaitForOpenConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->open_ == n; });
}

size_t ScriptedServer::TotalConnections() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->total_;
}

size_t ScriptedServer::Pending() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->queue_.size();
}

std::string SseData(std::string_view json) { return fmt::format("data: {}\n\n", json); }

std::string SseEvent(std::string_view event, std::string_view json) {
  return fmt::format("event: {}\ndata: {}\n\n", event, json);
}

ScriptedResponse JsonResponse(std::string json, int status) {
  return ScriptedResponse{.status = status,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = {{std::move(json)}}};
}

ScriptedResponse SseResponse(std::vector<ScriptedPiece> pieces) {
  return ScriptedResponse{.status = 200,
                          .headers = {{"Content-Type", "text/event-stream"}},
                          .body = std::move(pieces),
                          .framing = ScriptedResponse::Framing::kChunked};
}

}  // namespace tarnwick::testsupport
