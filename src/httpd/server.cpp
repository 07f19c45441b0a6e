// The HTTP/1.1 server on Boost.Beast. Beast parses requests and writes answer heads and
// chunks; the sockets are plain blocking descriptors driven by poll with deadlines, so
// every read and write has its time limit, and one thread serves one connection at a time
// (handlers block: a controller call, an event stream). Connections are tracked here, so a
// graceful stop can close the idle ones at once and leave the busy ones to finish.
#include "httpd/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"

namespace tarnwick::httpd {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr size_t kTargetLimit = 8192;
constexpr size_t kReadPiece = 16 * 1024;
// How long a connection that is closed with a request body still coming keeps reading
// (and dropping) it, so the peer reads the answer instead of a reset.
constexpr std::chrono::milliseconds kLinger{2000};

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: the query dropped, an absolute form's authority dropped,
// %XX escapes decoded (an invalid escape stays as written).
std::string pathOf(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      const int hi = hexValue(target[i + 1]), lo = hexValue(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += target[i];
  }
  return out;
}

bool knownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE",
                             "PATCH", "PRI"}) {
    if (m == k) return true;
  }
  return false;
}

// Waits until fd is ready for events or the deadline passes; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read or write report the error
  }
}

// A connected socket as a Beast synchronous stream, each operation bound by a deadline.
class Socket {
 public:
  Socket(int fd, const Options& opts) : fd_(fd), opts_(opts) {}

  // Reads of the request head share one deadline; body reads each get readTimeout.
  void headDeadline(Clock::time_point at) { headDeadline_ = at; }
  void bodyReads() { headDeadline_.reset(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    const asio::mutable_buffer b = firstOf<asio::mutable_buffer>(buffers);
    if (b.size() == 0) return 0;
    const auto deadline = headDeadline_ ? *headDeadline_ : Clock::now() + opts_.readTimeout;
    if (!waitFor(fd_, POLLIN, deadline)) {
      ec = beast::error::timeout;
      return 0;
    }
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
      total += b.size();
    }
    if (total == 0) return 0;
    if (!waitFor(fd_, POLLOUT, Clock::now() + opts_.writeTimeout)) {
      ec = beast::error::timeout;
      return 0;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  int fd() const { return fd_; }

 private:
  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  int fd_;
  const Options& opts_;
  std::optional<Clock::time_point> headDeadline_;
};

const char* reasonOf(int status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.data();
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return "";
}

void Response::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  stream = nullptr;
  setHeader("Content-Type", std::string(contentType));
}

void Response::setStream(std::string_view contentType, std::function<void(StreamWriter&)> writer) {
  body.clear();
  stream = std::move(writer);
  setHeader("Content-Type", std::string(contentType));
}

struct Server::Impl {
  enum class State { kQueued, kIdle, kBusy };
  struct Conn {
    int fd = -1;
    std::string addr;
    int port = 0;
    State state = State::kQueued;
    bool cut = false;  // shut down by the server; the worker closes it
    bool unread = false;  // closed with request bytes still coming: drain them first
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Options opts;
  Handler handler;
  int listenFd = -1;
  int port = 0;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable work;  // the queue got a connection, or stopping
  std::condition_variable idle;  // a connection ended
  std::deque<ConnPtr> queue;     // mu
  std::set<ConnPtr> live;        // mu: queued and served connections
  std::vector<std::thread> workers;  // mu
  size_t waitingWorkers = 0;         // mu
  bool stopping = false;             // mu

  Impl(Options o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    opts.workers = std::max<size_t>(opts.workers, 1);
  }

  // Shuts a connection down so its worker's blocking call returns; the worker closes it.
  static void cutLocked(Conn& c) {
    if (c.cut) return;
    c.cut = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  void acceptLoop(std::function<void()> onEnded);
  void workerLoop();
  void serve(const ConnPtr& c);
  void finish(const ConnPtr& c);
  // One request on the connection; false when the connection must end after it.
  bool exchange(Conn& c, Socket& s, beast::flat_buffer& buf, bool first);
  bool writeResponse(Socket& s, const Request& req, Response& res, int version, bool keep);
  void answerError(Socket& s, Request& req, int status, int version);
  bool markBusy(Conn& c);
  bool stoppingNow() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

namespace {

// A streamed answer's writer: one chunk per piece, or raw bytes on an HTTP/1.0 connection.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Socket& s, bool chunked) : s_(s), chunked_(chunked) {}
  bool write(std::string_view piece) override {
    if (failed_) return false;
    if (piece.empty()) return true;
    error_code ec;
    const asio::const_buffer b(piece.data(), piece.size());
    if (chunked_) {
      asio::write(s_, http::make_chunk(b), ec);
    } else {
      asio::write(s_, b, ec);
    }
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }
  bool alive() override {
    if (failed_) return false;
    pollfd p{s_.fd(), static_cast<short>(POLLRDHUP), 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    return true;
  }
  bool end() {
    if (failed_ || !chunked_) return !failed_;
    error_code ec;
    asio::write(s_, http::make_chunk_last(), ec);
    return !ec;
  }

 private:
  Socket& s_;
  bool chunked_;
  bool failed_ = false;
};

// Reads and drops what the peer still sends, for a bounded time, after our write side is
// closed: an answer sent before the request body was read then reaches the peer.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLinger;
  char sink[16 * 1024];
  while (waitFor(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
  }
}

}  // namespace

bool Server::Impl::writeResponse(Socket& s, const Request& req, Response& res, int version,
                                 bool keep) {
  http::response<http::string_body> msg;
  msg.version(version);
  msg.result(static_cast<unsigned>(res.status));
  msg.reason(reasonOf(res.status));
  const bool streamed = static_cast<bool>(res.stream);
  if (!res.headers.has("Content-Type") && (streamed || !res.body.empty())) {
    res.headers.add("Content-Type", "text/plain");
  }
  res.headers.remove("Content-Length");
  res.headers.remove("Transfer-Encoding");
  const bool chunked = streamed && version >= 11;
  if (streamed && !chunked) keep = false;  // the end of the stream is the end of the connection
  if (!keep) {
    res.headers.set("Connection", "close");
  } else if (version < 11) {
    res.headers.set("Connection", "keep-alive");
  }
  for (const auto& [name, value] : res.headers.fields()) msg.insert(name, value);
  const bool noBody = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  if (chunked) {
    msg.set(http::field::transfer_encoding, "chunked");
  } else if (!streamed && !noBody) {
    msg.set(http::field::content_length, std::to_string(res.body.size()));
  }
  const bool head = req.method == "HEAD";
  if (!head && !streamed && !noBody) msg.body() = std::move(res.body);
  error_code ec;
  http::response_serializer<http::string_body> sr(msg);
  http::write_header(s, sr, ec);
  if (!ec && !head && !streamed && !noBody) http::write(s, sr, ec);
  if (ec) return false;
  if (streamed && !head) {
    ChunkWriter w(s, chunked);
    res.stream(w);
    if (!w.end()) return false;
  }
  return keep;
}

void Server::Impl::answerError(Socket& s, Request& req, int status, int version) {
  Response res;
  res.status = status;
  if (opts.errorPage) opts.errorPage(res);
  writeResponse(s, req, res, version, false);
  if (opts.logger) opts.logger(req, res);
}

bool Server::Impl::markBusy(Conn& c) {
  std::lock_guard lock(mu);
  if (c.cut) return false;
  c.state = State::kBusy;
  return true;
}

bool Server::Impl::exchange(Conn& c, Socket& s, beast::flat_buffer& buf, bool first) {
  // Waiting for the request: the idle time between requests, the read time for the first.
  if (buf.size() == 0) {
    const auto wait = first ? opts.readTimeout : opts.idleTimeout;
    if (!waitFor(s.fd(), POLLIN, Clock::now() + wait)) return false;
  }
  if (!markBusy(c)) return false;
  Request req;
  req.started = Clock::now();
  req.remoteAddr = c.addr;
  req.remotePort = c.port;

  http::request_parser<http::buffer_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  s.headDeadline(req.started + opts.readTimeout);
  error_code ec;
  http::read_header(s, buf, p, ec);
  if (ec && (ec == http::error::end_of_stream || ec == beast::error::timeout ||
             ec == asio::error::eof || ec.category() == boost::system::system_category())) {
    return false;  // the peer went or never finished its head: nothing to answer
  }
  const int version = ec ? 11 : static_cast<int>(p.get().version());
  if (ec) {
    answerError(s, req, 400, version);
    return false;
  }
  auto& head = p.get();
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  req.path = pathOf(req.target);
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (!knownMethod(req.method)) {
    answerError(s, req, 400, version);
    return false;
  }
  if (req.target.size() > kTargetLimit) {
    answerError(s, req, 414, version);
    return false;
  }
  bool keep = head.keep_alive();
  const bool hasBody = p.chunked() || (p.content_length() && *p.content_length() > 0);

  Response res;
  if (opts.early && opts.early(req, res)) {
    if (hasBody) keep = false;  // the body is left unread
    c.unread = hasBody;
    // A server on its way down tells the client this connection ends with the answer.
    const bool kept = writeResponse(s, req, res, version, keep && !stoppingNow());
    if (opts.logger) opts.logger(req, res);
    return kept;
  }

  if (hasBody) {
    const bool tooLong = p.content_length() && *p.content_length() > opts.maxBody;
    if (tooLong && opts.overLimit == OverLimit::kRefuse) {
      c.unread = true;
      answerError(s, req, 413, version);
      return false;
    }
    if (equalFold(req.headers.get("Expect"), "100-continue")) {
      error_code cec;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(s, asio::const_buffer(kContinue.data(), kContinue.size()), cec);
      if (cec) return false;
    }
    s.bodyReads();
    char piece[kReadPiece];
    while (!p.is_done()) {
      p.get().body().data = piece;
      p.get().body().size = sizeof piece;
      http::read(s, buf, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        answerError(s, req, 400, version);
        return false;
      }
      req.body.append(piece, sizeof piece - p.get().body().size);
      if (req.body.size() > opts.maxBody) {
        c.unread = !p.is_done();
        if (opts.overLimit == OverLimit::kRefuse) {
          answerError(s, req, 413, version);
          return false;
        }
        req.body.resize(opts.maxBody);
        req.bodyTruncated = true;
        keep = !c.unread;
        break;
      }
    }
  }
  try {
    handler(req, res);
  } catch (...) {
    res = Response();
    res.status = 500;
  }
  const bool kept = writeResponse(s, req, res, version, keep && !stoppingNow());
  if (opts.logger) opts.logger(req, res);
  return kept;
}

void Server::Impl::serve(const ConnPtr& c) {
  Socket s(c->fd, opts);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    bool more = false;
    try {
      more = exchange(*c, s, buf, first);
    } catch (...) {
      // A handler that throws ends its connection, never the server.
    }
    first = false;
    if (!more) break;
    std::lock_guard lock(mu);
    if (stopping || c->cut) break;
    c->state = State::kIdle;
  }
  finish(c);
}

void Server::Impl::finish(const ConnPtr& c) {
  bool linger = false;
  {
    std::lock_guard lock(mu);
    linger = c->unread && !c->cut;
    live.erase(c);
  }
  // Out of the set, nothing shuts it down any more: the descriptor is ours to close.
  if (linger) lingerClose(c->fd);
  ::close(c->fd);
  std::lock_guard lock(mu);
  idle.notify_all();
}

void Server::Impl::workerLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    ++waitingWorkers;
    work.wait(lock, [&] { return stopping || !queue.empty(); });
    --waitingWorkers;
    if (stopping) return;
    ConnPtr c = std::move(queue.front());
    queue.pop_front();
    c->state = State::kIdle;
    lock.unlock();
    serve(c);
    lock.lock();
  }
}

void Server::Impl::acceptLoop(std::function<void()> onEnded) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for some to be freed, as long as we listen.
        pollfd p{listenFd, 0, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (onEnded) onEnded();
      return;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      c->port = ntohs(a.sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
      c->port = ntohs(a.sin6_port);
    }
    c->addr = text;
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    live.insert(c);
    queue.push_back(c);
    if (waitingWorkers == 0 && workers.size() < opts.workers) {
      workers.emplace_back([this] { workerLoop(); });
    }
    work.notify_one();
  }
}

Server::Server(Options opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

int Server::port() const { return impl_->port; }

std::expected<int, BindError> Server::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const std::string name = host.empty() ? "0.0.0.0" : host;
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(BindError{"lookup", rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL});
  }
  BindError last{"bind", EADDRNOTAVAIL};
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = {"socket", errno};
      continue;
    }
    // Address reuse only skips the TIME_WAIT wait; without port reuse a second server
    // cannot bind a port that is in use.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = {"bind", errno};
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = {"listen", errno};
      ::close(fd);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    impl_->listenFd = fd;
    impl_->port = local.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
                      : ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    ::freeaddrinfo(list);
    return impl_->port;
  }
  ::freeaddrinfo(list);
  return std::unexpected(last);
}

void Server::Start(std::function<void()> onAcceptEnded) {
  Impl& m = *impl_;
  m.acceptor = std::thread([&m, onEnded = std::move(onAcceptEnded)] { m.acceptLoop(onEnded); });
}

bool Server::ServeUntil(const base::Context& ctx) {
  // One wake-up for both ends: ctx ending and the listener failing on its own.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool ctxDone = false;
    bool listenDone = false;
  };
  auto wake = std::make_shared<Wake>();
  Start([wake] {
    std::lock_guard lock(wake->mu);
    wake->listenDone = true;
    wake->cv.notify_all();
  });
  base::ScopedCallback onDone(ctx, [wake] {
    std::lock_guard lock(wake->mu);
    wake->ctxDone = true;
    wake->cv.notify_all();
  });
  std::unique_lock lock(wake->mu);
  wake->cv.wait(lock, [&] { return wake->ctxDone || wake->listenDone; });
  return wake->ctxDone;
}

bool Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  m.stopping = true;
  if (m.listenFd >= 0) ::shutdown(m.listenFd, SHUT_RDWR);
  for (const Impl::ConnPtr& c : m.queue) {
    m.live.erase(c);
    ::close(c->fd);
  }
  m.queue.clear();
  for (const Impl::ConnPtr& c : m.live) {
    if (c->state != Impl::State::kBusy) Impl::cutLocked(*c);
  }
  m.work.notify_all();
  lock.unlock();
  if (m.acceptor.joinable()) m.acceptor.join();
  if (m.listenFd >= 0) {
    ::close(m.listenFd);
    m.listenFd = -1;
  }
  lock.lock();
  const bool finished =
      m.idle.wait_for(lock, limit, [&] { return m.live.empty(); });
  for (const Impl::ConnPtr& c : m.live) Impl::cutLocked(*c);
  std::vector<std::thread> threads = std::move(m.workers);
  m.workers.clear();
  lock.unlock();
  for (std::thread& t : threads) t.join();
  return finished;
}

}  // namespace tarnwick::httpd
