// The HTTP/1.1 server on Boost.Beast's asynchronous model: one I/O thread accepts, reads
// and writes every connection, each phase under its own deadline, and handlers run on a
// small pool of their own. An idle keep-alive connection or an event stream therefore
// holds no thread, and a cap on open connections (the oldest idle one gives way to a new
// one) keeps the process's descriptors for its tools. Every read buffer is bounded: the
// head limit plus one read piece, with chunk extensions and trailers held to their own.
#include "httpd/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace tarnwick::httpd {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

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
  if (const size_t scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    const size_t slash = target.find('/', scheme + 3);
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

// The longest chunk extension and trailer section a request may carry.
constexpr size_t kChunkExtLimit = 4 * 1024;
constexpr size_t kTrailerLimit = 64 * 1024;
// A connection's read buffer: the head limit plus one read piece, never more.
constexpr size_t kBufferLimit = kHeaderLimit + kReadPiece;

// The size of the trailer section of a last chunk at the front of buf ("0;ext CRLF
// trailers CRLF"): what follows the last-chunk line up to and with the empty line.
size_t trailerSize(const beast::flat_buffer& buf) {
  const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  size_t from = data.starts_with("\r\n") ? 2 : 0;  // the previous chunk's line end
  const size_t lineEnd = data.find("\r\n", from);
  if (lineEnd == std::string_view::npos) return 0;
  const size_t start = lineEnd + 2;
  const size_t eom = data.find("\r\n\r\n", lineEnd);
  if (eom == std::string_view::npos) return data.size() - start;
  return eom + 4 - start;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a request's Transfer-Encoding allows: 0 when absent or exactly "chunked"; 400
// when chunked is not the one final coding (the body's length cannot be known, and
// reading on would take body bytes for the next request); 501 when chunked follows a
// coding this server does not decode.
template <class Head>
int transferCodingStatus(const Head& head) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  std::vector<std::string_view> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      const size_t comma = v.find(',');
      const std::string_view item = trimOWS(v.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (codings.empty() || !equalFold(codings.back(), "chunked")) return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (equalFold(codings[i], "chunked")) return 400;
  }
  return codings.size() == 1 ? 0 : 501;
}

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
  attach = nullptr;
  setHeader("Content-Type", std::string(contentType));
}

void Response::setStream(std::string_view contentType, std::function<void(StreamWriter&)> writer) {
  body.clear();
  stream = std::move(writer);
  attach = nullptr;
  setHeader("Content-Type", std::string(contentType));
}

void Response::setAttached(std::string_view contentType,
                           std::function<void(std::shared_ptr<StreamWriter>)> onAttach) {
  body.clear();
  stream = nullptr;
  attach = std::move(onAttach);
  setHeader("Content-Type", std::string(contentType));
}

// ---------------------------------------------------------------------------------------
// The engine: one io_context on one thread drives every socket; a small pool runs the
// handlers. A connection is a chain of asynchronous steps (wait, head, body, handler,
// answer, stream), each with its own deadline through tcp_stream's expiry.

struct Server::Impl {
  class Conn;
  class Stream;
  using ConnPtr = std::shared_ptr<Conn>;

  Options opts;
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<asio::thread_pool> pool;
  std::thread ioThread;
  std::function<void()> onAcceptEnded;
  int port = 0;
  size_t cap = 1;

  // I/O thread only.
  std::set<ConnPtr> live;
  bool stopping = false;

  // Published for other threads.
  mutable std::mutex mu;
  std::condition_variable changed;
  size_t liveCount = 0;  // mu

  std::mutex shutdownMu;  // one Shutdown at a time
  bool started = false;   // shutdownMu
  bool shut = false;      // shutdownMu
  bool shutResult = true;

  Impl(Options o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    opts.workers = std::max<size_t>(opts.workers, 1);
  }

  void publish() {
    {
      std::lock_guard lock(mu);
      liveCount = live.size();
    }
    changed.notify_all();
  }
  void acceptNext();
  void acceptReady();
  void admit(int fd, const sockaddr_storage& peer);
  bool evictOldestIdle();
  void remove(const ConnPtr& c) {
    live.erase(c);
    publish();
  }
  void beginStop();
  void cutAll();
};

// The queue between a streamed answer's feeder and its connection.
class Server::Impl::Stream final : public StreamWriter {
 public:
  explicit Stream(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool write(std::string_view piece) override {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return done_ || ending_ || queue_.size() < kStreamQueue; });
    return pushLocked(lock, piece);
  }
  bool offer(std::string_view piece) override {
    std::unique_lock lock(mu_);
    if (!done_ && !ending_ && queue_.size() >= kStreamQueue) return true;  // dropped
    return pushLocked(lock, piece);
  }
  bool alive() override {
    std::lock_guard lock(mu_);
    return !done_ && !ending_;
  }
  void end() override {
    std::unique_lock lock(mu_);
    if (done_ || ending_) return;
    ending_ = true;
    room_.notify_all();
    wakeLocked(lock);
  }
  void onEnd(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        ends_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // The I/O side: takes what is queued; `ending` tells whether end was asked.
  std::vector<std::string> take(bool& ending) {
    std::lock_guard lock(mu_);
    woken_ = false;
    std::vector<std::string> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    room_.notify_all();
    ending = ending_;
    return out;
  }
  // The stream is over: refuse further pieces, wake waiting writers, run the callbacks.
  void finish() {
    std::vector<std::function<void()>> ends;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      queue_.clear();
      ends.swap(ends_);
      room_.notify_all();
    }
    for (auto& fn : ends) {
      try {
        fn();
      } catch (...) {
      }
    }
  }

 private:
  bool pushLocked(std::unique_lock<std::mutex>& lock, std::string_view piece) {
    if (done_ || ending_) return false;
    if (piece.empty()) return true;
    queue_.emplace_back(piece);
    wakeLocked(lock);
    return true;
  }
  void wakeLocked(std::unique_lock<std::mutex>&) {
    if (woken_) return;
    woken_ = true;
    wake_();  // posts to the I/O thread; never runs the pump inline
  }

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> queue_;               // mu_
  std::vector<std::function<void()>> ends_;     // mu_
  bool ending_ = false, done_ = false, woken_ = false;  // mu_
};

class Server::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { kIdle, kBusy, kStreaming, kClosed };

  Conn(Impl& srv, tcp::socket sock, std::string addr, int port)
      : srv_(srv), stream_(std::move(sock)), buf_(kBufferLimit), addr_(std::move(addr)),
        port_(port) {}

  State state() const { return state_; }
  Clock::time_point idleSince() const { return idleSince_; }
  void start() { waitRequest(); }
  // Ends an attached stream after what is queued (at shutdown).
  void endStream() {
    if (state_ == State::kStreaming && attached_) stream_obj_->end();
  }
  // Closes the connection now: whatever is pending completes with an error.
  void finish();

 private:
  using Parser = http::request_parser<http::buffer_body>;
  using Serializer = http::response_serializer<http::string_body>;

  void waitRequest();
  void readHead();
  void onHead(error_code ec);
  void readBody();
  void readPiece();
  void dispatch(bool early);
  void afterHandler(bool early, bool answered);
  void answerError(int status);
  void respond();
  void afterResponse();
  void startStream();
  void pump();
  void endOfStream();
  void closeAfter();
  void linger(Clock::time_point until);
  void watch();
  void unwatch(std::function<void()> next);
  void log() {
    if (srv_.opts.logger) srv_.opts.logger(req_, res_);
  }

  Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string addr_;
  int port_ = 0;
  State state_ = State::kIdle;
  Clock::time_point idleSince_ = Clock::now();
  bool first_ = true;

  // The exchange in progress.
  std::optional<Parser> parser_;
  std::function<void(std::uint64_t, beast::string_view, error_code&)> onChunk_;
  Request req_;
  Response res_;
  base::CancelFunc cancelReq_;
  int version_ = 11;
  bool keep_ = false;
  bool hasBody_ = false;
  bool unread_ = false;    // closed with request bytes still coming: drain them first
  bool peerGone_ = false;  // the peer closed its side while the request was handled
  std::unique_ptr<http::response<http::string_body>> msg_;
  std::unique_ptr<Serializer> sr_;
  std::shared_ptr<Stream> stream_obj_;
  bool chunked_ = false;
  bool writing_ = false;
  std::string out_;
  bool attached_ = false;
  std::optional<asio::steady_timer> heartbeat_;
  // The deadline of the steps the stream's own expiry does not fit: waiting for a request
  // (no buffer held meanwhile) and reading a body (answered 400 when it stalls).
  asio::steady_timer timer_{srv_.ioc};
  bool timedOut_ = false;
  std::shared_ptr<std::function<void()>> heartbeatLoop_;

  // The read that notices a peer closing while a handler runs or a stream is written.
  bool watching_ = false;
  std::function<void()> afterWatch_;
};

void Server::Impl::Conn::finish() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  if (cancelReq_) cancelReq_();
  if (stream_obj_) stream_obj_->finish();
  if (heartbeat_) heartbeat_->cancel();
  heartbeatLoop_.reset();
  afterWatch_ = nullptr;
  timer_.cancel();
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  srv_.remove(shared_from_this());
}

// Waits for the next request without a read buffer: an idle connection costs only its
// socket and this object.
void Server::Impl::Conn::waitRequest() {
  if (state_ == State::kClosed) return;
  if (buf_.size() > 0) return readHead();
  // A response that completed after shutdown began finds no idle pass left to close it.
  if (srv_.stopping) return finish();
  state_ = State::kIdle;
  idleSince_ = Clock::now();
  timer_.expires_after(first_ ? srv_.opts.readTimeout : srv_.opts.idleTimeout);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->state_ == State::kIdle) self->finish();
  });
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](error_code ec) {
                                if (self->state_ == State::kClosed) return;
                                self->timer_.cancel();
                                if (ec) return self->finish();
                                self->readHead();
                              });
}

void Server::Impl::Conn::readHead() {
  state_ = State::kBusy;
  req_ = Request();
  res_ = Response();
  req_.started = Clock::now();
  req_.remoteAddr = addr_;
  req_.remotePort = port_;
  unread_ = peerGone_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // Beast bounds a chunk's line and the trailers only by the buffer; hold them to our own
  // limits so a peer cannot make one message cost more than the head limit.
  onChunk_ = [this](std::uint64_t size, beast::string_view ext, error_code& ec) {
    if (ext.size() > kChunkExtLimit) {
      ec = http::error::bad_chunk_extension;
    } else if (size == 0 && trailerSize(buf_) > kTrailerLimit) {
      ec = http::error::header_limit;
    }
  };
  parser_->on_chunk_header(onChunk_);
  stream_.expires_after(srv_.opts.readTimeout);
  http::async_read_header(stream_, buf_, *parser_,
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (self->state_ == State::kClosed) return;
                            self->onHead(ec);
                          });
}

void Server::Impl::Conn::onHead(error_code ec) {
  if (ec && (ec == http::error::end_of_stream || ec == beast::error::timeout ||
             ec == asio::error::eof || ec.category() == boost::system::system_category())) {
    return finish();  // the peer went or never finished its head: nothing to answer
  }
  version_ = ec ? 11 : static_cast<int>(parser_->get().version());
  if (ec) return answerError(400);
  auto& head = parser_->get();
  req_.method = std::string(head.method_string());
  req_.target = std::string(head.target());
  req_.path = pathOf(req_.target);
  for (const auto& f : head) req_.headers.add(std::string(f.name_string()), std::string(f.value()));
  if (!knownMethod(req_.method)) return answerError(400);
  if (req_.target.size() > kTargetLimit) return answerError(414);
  if (const int bad = transferCodingStatus(head); bad != 0) {
    unread_ = true;
    return answerError(bad);
  }
  keep_ = head.keep_alive();
  hasBody_ = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  req_.ctx = ctx;
  cancelReq_ = cancel;
  if (srv_.opts.early) return dispatch(true);
  readBody();
}

void Server::Impl::Conn::readBody() {
  if (!hasBody_) return dispatch(false);
  const bool tooLong = parser_->content_length() && *parser_->content_length() > srv_.opts.maxBody;
  if (tooLong && srv_.opts.overLimit == OverLimit::kRefuse) {
    unread_ = true;
    return answerError(413);
  }
  if (!equalFold(req_.headers.get("Expect"), "100-continue")) return readPiece();
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  stream_.expires_after(srv_.opts.writeTimeout);
  asio::async_write(stream_, asio::const_buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](error_code ec, size_t) {
                      if (self->state_ == State::kClosed) return;
                      if (ec) return self->finish();
                      self->readPiece();
                    });
}

void Server::Impl::Conn::readPiece() {
  const size_t have = req_.body.size();
  const size_t piece = std::min(kReadPiece, srv_.opts.maxBody + 1 - std::min(have, srv_.opts.maxBody));
  req_.body.resize(have + piece);
  parser_->get().body().data = req_.body.data() + have;
  parser_->get().body().size = piece;
  // A stalled body is answered 400, so its deadline is a timer of our own: the stream's
  // own expiry would close the socket before the answer.
  stream_.expires_never();
  timedOut_ = false;
  timer_.expires_after(srv_.opts.readTimeout);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ == State::kClosed) return;
    self->timedOut_ = true;
    error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  http::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this(), have, piece](error_code ec, size_t) {
                     if (self->state_ == State::kClosed) return;
                     self->timer_.cancel();
                     Request& req = self->req_;
                     req.body.resize(have + piece - self->parser_->get().body().size);
                     if (ec == http::error::need_buffer) ec = {};
                     if (self->timedOut_) ec = beast::error::timeout;
                     if (ec) {
                       if (ec.category() == boost::system::system_category() ||
                           ec == asio::error::eof || ec == http::error::partial_message) {
                         return self->finish();  // the peer went mid-body
                       }
                       // Bad framing, an over-long chunk line or trailers: the rest of
                       // the body is read and dropped for a short while, so the peer
                       // gets the answer instead of a reset.
                       self->unread_ = ec != beast::error::timeout;
                       return self->answerError(400);
                     }
                     const Options& o = self->srv_.opts;
                     if (req.body.size() > o.maxBody) {
                       self->unread_ = !self->parser_->is_done();
                       if (o.overLimit == OverLimit::kRefuse) return self->answerError(413);
                       req.body.resize(o.maxBody);
                       req.bodyTruncated = true;
                       if (self->unread_) self->keep_ = false;
                       return self->dispatch(false);
                     }
                     if (!self->parser_->is_done()) return self->readPiece();
                     self->dispatch(false);
                   });
}

void Server::Impl::Conn::dispatch(bool early) {
  watch();
  asio::post(*srv_.pool, [self = shared_from_this(), early] {
    bool answered = true;
    try {
      if (early) {
        answered = self->srv_.opts.early(self->req_, self->res_);
      } else {
        self->srv_.handler(self->req_, self->res_);
      }
    } catch (...) {
      // A handler that throws answers 500, never ends the server.
      self->res_ = Response();
      self->res_.status = 500;
    }
    asio::post(self->srv_.ioc, [self, early, answered] {
      self->unwatch([self, early, answered] { self->afterHandler(early, answered); });
    });
  });
}

void Server::Impl::Conn::afterHandler(bool early, bool answered) {
  if (state_ == State::kClosed) return;
  if (early && !answered) return readBody();
  if (early && hasBody_) {
    keep_ = false;  // the body is left unread
    unread_ = true;
  }
  respond();
}

void Server::Impl::Conn::answerError(int status) {
  res_ = Response();
  res_.status = status;
  if (srv_.opts.errorPage) srv_.opts.errorPage(res_);
  keep_ = false;
  respond();
}

void Server::Impl::Conn::respond() {
  Response& res = res_;
  const bool streamed = static_cast<bool>(res.stream) || static_cast<bool>(res.attach);
  // A server on its way down, or a peer that closed its side, ends the connection here.
  bool keep = keep_ && !srv_.stopping && !peerGone_;
  if (!res.headers.has("Content-Type") && (streamed || !res.body.empty())) {
    res.headers.add("Content-Type", "text/plain");
  }
  res.headers.remove("Content-Length");
  res.headers.remove("Transfer-Encoding");
  chunked_ = streamed && version_ >= 11;
  if (streamed && !chunked_) keep = false;  // the end of the stream is the end of the connection
  if (!keep) {
    res.headers.set("Connection", "close");
  } else if (version_ < 11) {
    res.headers.set("Connection", "keep-alive");
  }
  keep_ = keep;
  msg_ = std::make_unique<http::response<http::string_body>>();
  auto& msg = *msg_;
  msg.version(version_);
  msg.result(static_cast<unsigned>(res.status));
  msg.reason(reasonOf(res.status));
  for (const auto& [name, value] : res.headers.fields()) msg.insert(name, value);
  const bool noBody = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  if (chunked_) {
    msg.set(http::field::transfer_encoding, "chunked");
  } else if (!streamed && !noBody) {
    msg.set(http::field::content_length, std::to_string(res.body.size()));
  }
  const bool head = req_.method == "HEAD";
  const bool withBody = !head && !streamed && !noBody;
  if (withBody) msg.body() = std::move(res.body);
  sr_ = std::make_unique<Serializer>(msg);
  state_ = State::kBusy;
  if (streamed && !head) {
    startStream();
    return;
  }
  stream_.expires_after(srv_.opts.writeTimeout);
  auto done = [self = shared_from_this()](error_code ec, size_t) {
    if (self->state_ == State::kClosed) return;
    self->log();
    if (ec) return self->finish();
    self->afterResponse();
  };
  if (withBody) {
    http::async_write(stream_, *sr_, std::move(done));
  } else {
    http::async_write_header(stream_, *sr_, std::move(done));
  }
}

void Server::Impl::Conn::afterResponse() {
  sr_.reset();
  msg_.reset();
  parser_.reset();
  stream_obj_.reset();
  attached_ = false;
  heartbeat_.reset();
  heartbeatLoop_.reset();
  if (cancelReq_) cancelReq_();  // the request is over: so is whatever it started
  cancelReq_ = nullptr;
  if (!keep_) return closeAfter();
  req_ = Request();
  res_ = Response();
  first_ = false;
  if (buf_.size() == 0) buf_.shrink_to_fit();  // an idle connection holds no buffer
  waitRequest();
}

void Server::Impl::Conn::closeAfter() {
  if (!unread_) return finish();
  // Our side is done; read and drop what the peer still sends for a bounded time, so it
  // reads the answer instead of a reset.
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  linger(Clock::now() + kLinger);
}

void Server::Impl::Conn::linger(Clock::time_point until) {
  buf_.consume(buf_.size());
  stream_.expires_at(until);
  stream_.async_read_some(buf_.prepare(kReadPiece),
                          [self = shared_from_this(), until](error_code ec, size_t) {
                            if (self->state_ == State::kClosed) return;
                            if (ec) return self->finish();
                            self->linger(until);
                          });
}

void Server::Impl::Conn::startStream() {
  stream_obj_ = std::make_shared<Stream>([weak = weak_from_this(), &ioc = srv_.ioc] {
    asio::post(ioc, [weak] {
      if (auto self = weak.lock()) self->pump();
    });
  });
  writing_ = true;  // the head goes first
  attached_ = static_cast<bool>(res_.attach);
  if (attached_) {
    try {
      res_.attach(stream_obj_);
    } catch (...) {
      stream_obj_->end();
    }
    if (res_.heartbeatPeriod.count() > 0 && !res_.heartbeat.empty()) {
      heartbeat_.emplace(srv_.ioc);
      auto beat = std::make_shared<std::function<void()>>();
      *beat = [weak = weak_from_this(), beat = std::weak_ptr(beat)] {
        auto self = weak.lock();
        if (!self || !self->heartbeat_) return;
        self->heartbeat_->expires_after(self->res_.heartbeatPeriod);
        self->heartbeat_->async_wait([weak, beat](error_code ec) {
          auto self = weak.lock();
          auto next = beat.lock();
          if (ec || !self || !next || self->state_ == State::kClosed) return;
          self->stream_obj_->offer(self->res_.heartbeat);
          (*next)();
        });
      };
      heartbeatLoop_ = beat;
      (*beat)();
    }
  } else {
    asio::post(*srv_.pool, [st = stream_obj_, fn = res_.stream] {
      try {
        fn(*st);
      } catch (...) {
      }
      st->end();
    });
  }
  stream_.expires_after(srv_.opts.writeTimeout);
  http::async_write_header(stream_, *sr_, [self = shared_from_this()](error_code ec, size_t) {
    if (self->state_ == State::kClosed) return;
    self->writing_ = false;
    if (ec) {
      self->log();
      return self->finish();
    }
    self->state_ = State::kStreaming;
    self->watch();
    self->pump();
  });
}

void Server::Impl::Conn::pump() {
  if (state_ != State::kStreaming || writing_ || !stream_obj_) return;
  bool ending = false;
  std::vector<std::string> pieces = stream_obj_->take(ending);
  if (pieces.empty() && !ending) return;
  out_.clear();
  for (const std::string& p : pieces) {
    if (chunked_) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", p.size());
      out_.append(size).append(p).append("\r\n");
    } else {
      out_.append(p);
    }
  }
  const bool last = ending && pieces.empty();
  if (last && chunked_) out_.append("0\r\n\r\n");
  if (out_.empty()) return endOfStream();
  writing_ = true;
  stream_.expires_after(srv_.opts.writeTimeout);
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this(), last](error_code ec, size_t) {
                      if (self->state_ == State::kClosed) return;
                      self->writing_ = false;
                      if (ec) {
                        self->log();
                        return self->finish();  // a peer that cannot keep up is dropped
                      }
                      if (last) return self->endOfStream();
                      self->pump();
                    });
}

void Server::Impl::Conn::endOfStream() {
  stream_obj_->finish();
  log();
  if (!keep_ || srv_.stopping) return finish();
  state_ = State::kBusy;
  unwatch([self = shared_from_this()] {
    if (self->state_ == State::kClosed) return;
    self->afterResponse();
  });
}

// Waits for the socket to turn readable (no buffer held meanwhile), then takes what is
// there: pipelined bytes are kept for the next request, an end or a reset means the peer
// left.
void Server::Impl::Conn::watch() {
  if (watching_ || state_ == State::kClosed) return;
  if (buf_.size() >= buf_.max_size()) return;  // pipelined bytes fill the buffer
  watching_ = true;
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    self->watching_ = false;
    if (self->state_ == State::kClosed) return;
    if (!ec) {
      const size_t room = std::min(kReadPiece, self->buf_.max_size() - self->buf_.size());
      error_code rec;
      const size_t n = room ? self->stream_.socket().read_some(self->buf_.prepare(room), rec) : 0;
      if (!rec) {
        self->buf_.commit(n);
      } else if (rec != asio::error::would_block && rec != asio::error::try_again) {
        ec = rec;
      }
    }
    if (ec && ec != asio::error::operation_aborted) {
      // The peer closed or reset: the request's work is no longer wanted.
      self->peerGone_ = true;
      if (self->cancelReq_) self->cancelReq_();
      if (self->state_ == State::kStreaming) {
        self->log();
        return self->finish();
      }
    }
    if (self->afterWatch_) {
      auto next = std::move(self->afterWatch_);
      self->afterWatch_ = nullptr;
      return next();
    }
    if (!self->peerGone_) self->watch();
  });
}

void Server::Impl::Conn::unwatch(std::function<void()> next) {
  if (state_ == State::kClosed) return;  // nothing follows; holding next would keep us alive
  if (!watching_) return next();
  afterWatch_ = std::move(next);
  error_code ec;
  stream_.socket().cancel(ec);
}

bool Server::Impl::evictOldestIdle() {
  ConnPtr oldest;
  for (const ConnPtr& c : live) {
    if (c->state() != Conn::State::kIdle) continue;
    if (!oldest || c->idleSince() < oldest->idleSince()) oldest = c;
  }
  if (!oldest) return false;
  oldest->finish();
  return true;
}

void Server::Impl::admit(int fd, const sockaddr_storage& peer) {
  if (live.size() >= cap && !evictOldestIdle()) {
    ::close(fd);  // every connection is busy: refuse rather than queue
    return;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  tcp::socket sock(ioc);
  error_code ec;
  sock.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  sock.non_blocking(true, ec);  // the watch's reads take only what is there
  auto c = std::make_shared<Conn>(*this, std::move(sock), text, port);
  live.insert(c);
  publish();
  c->start();
}

void Server::Impl::acceptNext() {
  if (stopping) return;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (stopping) return;
    if (ec) {
      if (onAcceptEnded) onAcceptEnded();
      return;
    }
    acceptReady();
  });
}

void Server::Impl::acceptReady() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // accept4 with close-on-exec, so no child the program runs inherits a connection.
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit(fd, peer);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory: make room from an idle connection, or look again
      // shortly rather than spin on a listener that stays readable.
      if (evictOldestIdle()) continue;
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](error_code ec) {
        if (!ec && !stopping) acceptReady();
      });
      return;
    }
    if (onAcceptEnded) onAcceptEnded();
    return;
  }
  acceptNext();
}

void Server::Impl::beginStop() {
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  const std::vector<ConnPtr> conns(live.begin(), live.end());
  for (const ConnPtr& c : conns) {
    if (c->state() == Conn::State::kIdle) {
      c->finish();
    } else {
      c->endStream();
    }
  }
}

void Server::Impl::cutAll() {
  const std::vector<ConnPtr> conns(live.begin(), live.end());
  for (const ConnPtr& c : conns) c->finish();
}

namespace {

// The connection cap from the descriptors the process may still open.
size_t capFromLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024 - kDescriptorReserve;
  const size_t soft = rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
  size_t open = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++open;
    ::closedir(d);
  }
  const size_t used = open + kDescriptorReserve;
  return soft > used ? soft - used : 1;
}

}  // namespace

Server::Server(Options opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

int Server::port() const { return impl_->port; }

size_t Server::maxConnections() const { return impl_->cap; }

size_t Server::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->liveCount;
}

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
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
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
    error_code ec;
    impl_->acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      last = {"listen", ec.value()};
      ::close(fd);
      continue;
    }
    impl_->port = local.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
                      : ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    impl_->cap = impl_->opts.maxConnections ? impl_->opts.maxConnections : capFromLimit();
    ::freeaddrinfo(list);
    return impl_->port;
  }
  ::freeaddrinfo(list);
  return std::unexpected(last);
}

void Server::Start(std::function<void()> onAcceptEnded) {
  Impl& m = *impl_;
  std::lock_guard guard(m.shutdownMu);
  if (m.started || m.shut) return;
  m.started = true;
  m.onAcceptEnded = std::move(onAcceptEnded);
  m.pool = std::make_unique<asio::thread_pool>(m.opts.workers);
  m.work.emplace(m.ioc.get_executor());
  asio::post(m.ioc, [&m] { m.acceptNext(); });
  m.ioThread = std::thread([&m] {
    for (;;) {
      try {
        m.ioc.run();
        return;
      } catch (...) {
        // A throwing completion handler loses its own connection only.
      }
    }
  });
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
  std::lock_guard guard(m.shutdownMu);
  if (m.shut) return m.shutResult;
  m.shut = true;
  if (!m.started) {
    error_code ec;
    m.acceptor.close(ec);
    return true;
  }
  // Stop accepting, close idle connections, end attached streams; busy ones finish.
  asio::post(m.ioc, [&m] { m.beginStop(); });
  bool finished = false;
  {
    std::unique_lock lock(m.mu);
    finished = m.changed.wait_for(lock, limit, [&] { return m.liveCount == 0; });
  }
  // Whatever is left is cut: its request context ends and its socket closes.
  asio::post(m.ioc, [&m] { m.cutAll(); });
  m.pool->join();
  {
    std::unique_lock lock(m.mu);
    m.changed.wait_for(lock, std::chrono::seconds(10), [&] { return m.liveCount == 0; });
  }
  m.work.reset();
  asio::post(m.ioc, [&m] { m.ioc.stop(); });
  if (m.ioThread.joinable()) m.ioThread.join();
  m.shutResult = finished;
  return finished;
}

}  // namespace tarnwick::httpd
