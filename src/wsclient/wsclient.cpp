// The websocket client on Boost.Beast. Every socket operation runs on the connection's own
// I/O thread. Once connected, that thread reads ahead into a bounded inbox that Read takes
// from, so a burst of messages costs no thread hand-off per message; writes are posted
// there and awaited. A cancellation (Close, or the end of a caller's context) closes the
// socket on that thread so that every pending operation completes at once.
#include "wsclient/wsclient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fmt/format.h"


namespace tarnwick::wsclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

struct Address {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;        // always set
  std::string hostHeader;  // as written, without user info
  std::string target;      // path and query
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Splits "scheme://authority/rest" into its parts; the fragment is dropped.
std::expected<Address, std::string> parseAddress(std::string_view url) {
  Address a;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected("missing scheme");
  std::string scheme = lower(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") return std::unexpected("unsupported scheme " + scheme);
  a.tls = scheme == "wss";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("user info in address");
  std::string_view portText;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad host");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected("bad host");
    if (!after.empty()) portText = after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (a.host.empty()) return std::unexpected("missing host");
  if (!portText.empty() && !validPort(portText)) return std::unexpected("bad port");
  a.port = portText.empty() ? (a.tls ? "443" : "80") : std::string(portText);
  a.hostHeader = std::string(authority);
  a.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
  return a;
}

bool headerSafe(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

base::Error netError(const std::string& op, const std::string& text,
                     base::ErrorKind kind = base::ErrorKind::kNetwork) {
  return base::NewError(op + ": " + text, kind);
}

// A read buffer under the websocket. Beast reads a frame in pieces of at most 1,536
// bytes; through this layer one system call brings in many small frames. Before a read
// must wait on the socket, the owner's hook runs: buffered messages are complete by then,
// so a reader told only at that point is woken once per batch rather than per message.
template <class Next>
class ReadAhead {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr size_t kSocketRead = 64 << 10;

  template <class... Args>
  explicit ReadAhead(Args&&... args) : next_(std::forward<Args>(args)...) {
    buf_.reserve(kSocketRead);
  }
  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  void OnDry(std::function<void()> hook) { dry_ = std::move(hook); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& out) {
          if (buf_.size() > 0) {
            size_t n = asio::buffer_copy(out, buf_.data());
            buf_.consume(n);
            // Buffered bytes complete at once, which spares the I/O loop a pass (and a poll
            // of the socket) per piece; every few pieces the completion is posted instead,
            // so the chain of reads this starts cannot grow the stack without bound.
            if (depth_ < kInlineDepth) {
              ++depth_;
              std::move(handler)(error_code{}, n);
              --depth_;
              return;
            }
            asio::post(get_executor(), beast::bind_front_handler(std::move(handler),
                                                                 error_code{}, n));
            return;
          }
          if (dry_) dry_();
          next_.async_read_some(
              buf_.prepare(kSocketRead),
              [this, out, handler = std::move(handler)](error_code ec, size_t got) mutable {
                buf_.commit(got);
                size_t n = asio::buffer_copy(out, buf_.data());
                buf_.consume(n);
                std::move(handler)(n > 0 ? error_code{} : ec, n);
              });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  static constexpr int kInlineDepth = 16;

  Next next_;
  beast::flat_buffer buf_;
  std::function<void()> dry_;
  int depth_ = 0;  // completions running inside an initiation
};

// The websocket's closing handshake ends the transport under the read buffer.
template <class Next>
void teardown(beast::role_type role, ReadAhead<Next>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, ReadAhead<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using Done = std::function<void(error_code)>;

/// The shared state of one connection: the I/O context, the stream and the locks. Kept
/// alive by the handle and by context callbacks that may still run after the handle ended.
template <bool Tls>
class Session : public std::enable_shared_from_this<Session<Tls>> {
  using Transport =
      std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Layer = ReadAhead<Transport>;

 public:
  explicit Session(size_t limit) : limit_(limit), work_(asio::make_work_guard(io_)) {
    if constexpr (Tls) {
      ws_.emplace(io_, ssl_);
    } else {
      ws_.emplace(io_);
    }
    ws_->read_message_max(limit);
    ws_->next_layer().OnDry([this] { wakeReader(); });
  }

  void RunLoop() { io_.run(); }
  void StopLoop() { work_.reset(); }

  void Drop() {
    if (closed_.exchange(true)) return;
    // Queued before any reader is woken, so that work a woken thread posts next runs after
    // the close.
    asio::post(io_, [this] {
      error_code ec;
      resolver_.cancel();
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
    {
      // Taken so that a reader between its check and its wait cannot miss the wake-up.
      std::lock_guard lock(inboxMu_);
    }
    inboxCv_.notify_all();
  }
  bool Closed() const { return closed_.load(); }

  std::optional<base::Error> Connect(const base::Context& ctx, const Address& a,
                                     const Headers& headers, const std::string& caFile) {
    auto guard = cancelOn(ctx);
    tcp::resolver::results_type found;
    auto ec = run([&](Done done) {
      resolver_.async_resolve(a.host, a.port,
                              [done, &found](error_code e, tcp::resolver::results_type r) {
                                found = std::move(r);
                                done(e);
                              });
    });
    if (!ec) {
      ec = run([&](Done done) {
        beast::get_lowest_layer(*ws_).async_connect(
            found, [done](error_code e, const tcp::endpoint&) { done(e); });
      });
    }
    if (ec) return failure(ctx, "connect", ec);
    if constexpr (Tls) {
      if (auto err = startTls(ctx, a, caFile)) return err;
    }
    return upgrade(ctx, a, headers);
  }

  /// Starts the read-ahead; called once the upgrade succeeded.
  void StartReading() {
    asio::post(io_, [self = this->shared_from_this()] { self->readNext(); });
  }

  std::expected<Message, base::Error> Read(const base::Context& ctx) {
    std::lock_guard lock(readMu_);
    auto guard = cancelOn(ctx);
    std::unique_lock inbox(inboxMu_);
    inboxCv_.wait(inbox, [&] { return Closed() || !inbox_.empty() || readEnded_; });
    if (Closed() || inbox_.empty()) {
      error_code ec = readEc_;
      inbox.unlock();
      return std::unexpected(*failure(ctx, "read", ec));
    }
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= m.Data.size();
    bool resume = paused_ && lowWater();
    if (resume) paused_ = false;
    inbox.unlock();
    if (resume) asio::post(io_, [self = this->shared_from_this()] { self->readNext(); });
    return m;
  }

  base::Status Write(const base::Context& ctx, MessageType type, std::string_view data) {
    std::lock_guard lock(writeMu_);
    // A dropped connection sends nothing more, even while its socket's close is still queued.
    if (Closed()) return std::unexpected(*failure(ctx, "write", asio::error::operation_aborted));
    auto guard = cancelOn(ctx);
    auto ec = run([&](Done done) {
      ws_->text(type == MessageType::kText);
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [done](error_code e, size_t) { done(e); });
    });
    if (ec) return std::unexpected(*failure(ctx, "write", ec));
    return {};
  }

  int CloseCode() const { return closeCode_.load(); }

 private:
  // The inbox holds at most this much before reading pauses until Read takes from it; the
  // peer is then held back by the socket's own buffers.
  static constexpr size_t kInboxMessages = 256;
  static constexpr size_t kInboxBytes = 1 << 20;
  bool full() const { return inbox_.size() >= kInboxMessages || inboxBytes_ >= kInboxBytes; }
  // Reading resumes once the inbox is down to half, so that it refills in one run rather
  // than a message per wake-up.
  bool lowWater() const {
    return inbox_.size() <= kInboxMessages / 2 && inboxBytes_ <= kInboxBytes / 2;
  }

  // On the I/O thread: reads one message into the inbox and, while there is room, the next.
  // Pings are answered while a read is pending.
  void readNext() {
    ws_->async_read(readBuf_, [self = this->shared_from_this()](error_code e, size_t) {
      self->onRead(e);
    });
  }

  void onRead(error_code e) {
    bool more = false;
    {
      std::lock_guard lock(inboxMu_);
      if (e) {
        if (e == websocket::error::closed) {
          closeCode_ = ws_->reason().code;
          closeReason_ = std::string(ws_->reason().reason.c_str());
        }
        readEc_ = e;
        readEnded_ = true;
      } else {
        Message m{ws_->got_text() ? MessageType::kText : MessageType::kBinary,
                  beast::buffers_to_string(readBuf_.data())};
        readBuf_.consume(readBuf_.size());
        inboxBytes_ += m.Data.size();
        inbox_.push_back(std::move(m));
        more = !full();
        paused_ = !more;
      }
    }
    // While more of a batch is buffered, the reader is told when the buffer runs dry.
    if (more) {
      unseen_ = true;
      readNext();
    } else {
      inboxCv_.notify_one();
    }
  }

  // On the I/O thread, before a read waits on the socket: wakes the reader for what came in.
  void wakeReader() {
    if (!unseen_) return;
    unseen_ = false;
    inboxCv_.notify_one();
  }

  Transport& transport() { return ws_->next_layer().next_layer(); }

  // Drops the connection when ctx ends while the caller waits.
  std::unique_ptr<base::ScopedCallback> cancelOn(const base::Context& ctx) {
    return std::make_unique<base::ScopedCallback>(
        ctx, [self = this->shared_from_this()] { self->Drop(); });
  }

  // Posts start to the I/O thread and waits for the completion it reports.
  error_code run(const std::function<void(Done)>& start) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto future = result->get_future();
    asio::post(io_, [&start, result] { start([result](error_code e) { result->set_value(e); }); });
    return future.get();
  }

  std::optional<base::Error> failure(const base::Context& ctx, const std::string& what,
                                     error_code ec) {
    std::string op = "websocket " + what;
    if (auto err = ctx.Err()) return base::Wrap(op, err);
    if (ec == websocket::error::closed) {
      std::string text = fmt::format("closed by peer (status {})", CloseCode());
      if (!closeReason_.empty()) text += ": " + closeReason_;
      return netError(op, text, base::ErrorKind::kClosed);
    }
    if (Closed()) return netError(op, "use of closed connection", base::ErrorKind::kClosed);
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      return netError(op, "connection closed unexpectedly", base::ErrorKind::kUnexpectedEOF);
    }
    std::string text = ec.message();
    if (ec == websocket::error::message_too_big) {
      text = fmt::format("message exceeds the limit of {} bytes", limit_);
    }
    if constexpr (Tls) {
      long verify = SSL_get_verify_result(transport().native_handle());
      if (ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK) {
        text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      }
    }
    return netError(op, text);
  }

  std::optional<base::Error> startTls(const base::Context& ctx, const Address& a,
                                      const std::string& caFile) {
    error_code ec;
    ssl_.set_default_verify_paths(ec);
    if (!caFile.empty()) ssl_.load_verify_file(caFile, ec);
    if (ec) return netError("websocket tls", "cannot load trusted certificates: " + ec.message());
    transport().set_verify_mode(asio::ssl::verify_peer);
    SSL* ssl = transport().native_handle();
    error_code notIp;
    asio::ip::make_address(a.host, notIp);
    if (notIp) {
      SSL_set_tlsext_host_name(ssl, a.host.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, a.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), a.host.c_str());
    }
    ec = run([&](Done done) {
      transport().async_handshake(asio::ssl::stream_base::client, done);
    });
    if (ec) return failure(ctx, "tls handshake", ec);
    return std::nullopt;
  }

  std::optional<base::Error> upgrade(const base::Context& ctx, const Address& a,
                                     const Headers& headers) {
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "tarnwick");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    auto ec = run([&](Done done) { ws_->async_handshake(res, a.hostHeader, a.target, done); });
    if (ec == websocket::error::upgrade_declined) {
      return netError("websocket upgrade", fmt::format("refused with HTTP status {}",
                                                       res.result_int()));
    }
    if (ec) return failure(ctx, "upgrade", ec);
    return std::nullopt;
  }

  const size_t limit_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
  tcp::resolver resolver_{io_};
  std::optional<websocket::stream<Layer>> ws_;
  std::atomic<bool> closed_{false};
  std::atomic<int> closeCode_{0};
  std::string closeReason_;  // written under inboxMu_ before the read it ends is seen
  std::mutex readMu_;
  beast::flat_buffer readBuf_;  // the I/O thread's only
  std::mutex inboxMu_;
  std::condition_variable inboxCv_;
  std::deque<Message> inbox_;
  size_t inboxBytes_ = 0;
  bool paused_ = false;     // reading waits for room in the inbox
  bool readEnded_ = false;  // readEc_ says why; nothing more arrives
  error_code readEc_;
  bool unseen_ = false;  // the I/O thread's only: messages queued since the reader was woken
  std::mutex writeMu_;
};

/// The handle callers hold: owns the I/O thread and joins it when released.
template <bool Tls>
class Handle : public Conn {
 public:
  explicit Handle(size_t limit) : session_(std::make_shared<Session<Tls>>(limit)) {
    thread_ = std::thread([s = session_] { s->RunLoop(); });
  }
  ~Handle() override {
    session_->Drop();
    session_->StopLoop();
    thread_.join();
  }
  Session<Tls>& session() { return *session_; }

  std::expected<Message, base::Error> Read(const base::Context& ctx) override {
    return session_->Read(ctx);
  }
  base::Status Write(const base::Context& ctx, MessageType type, std::string_view data) override {
    return session_->Write(ctx, type, data);
  }
  void Close() override { session_->Drop(); }
  int CloseCode() const override { return session_->CloseCode(); }

 private:
  std::shared_ptr<Session<Tls>> session_;
  std::thread thread_;
};

template <bool Tls>
std::expected<std::shared_ptr<Conn>, base::Error> dialWith(const base::Context& ctx,
                                                           const Address& a,
                                                           const Headers& headers,
                                                           const DialOptions& options,
                                                           const std::string& shown) {
  auto conn = std::make_shared<Handle<Tls>>(options.ReadLimit ? options.ReadLimit
                                                              : kDefaultReadLimit);
  auto [dialCtx, cancel] = base::WithTimeout(ctx, options.HandshakeTimeout);
  auto err = conn->session().Connect(dialCtx, a, headers, options.CAFile);
  cancel();
  if (err) return std::unexpected(base::Wrap("dial " + shown, *err));
  conn->session().StartReading();
  return conn;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  auto sep = cut.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t at = cut.find('@', start);
  size_t slash = cut.find('/', start);
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    return std::string(cut.substr(0, start)) + std::string(cut.substr(at + 1));
  }
  return std::string(cut);
}

std::expected<std::shared_ptr<Conn>, base::Error> Dial(const base::Context& ctx,
                                                       std::string_view url,
                                                       const Headers& headers,
                                                       const DialOptions& options) {
  std::string shown = RedactURL(url);
  auto address = parseAddress(url);
  if (!address) return std::unexpected(base::NewError("dial " + shown + ": " + address.error()));
  for (const auto& [name, value] : headers) {
    if (name.empty() || !headerSafe(name) || !headerSafe(value)) {
      return std::unexpected(base::NewError("dial " + shown + ": invalid header"));
    }
  }
  if (address->tls) return dialWith<true>(ctx, *address, headers, options, shown);
  return dialWith<false>(ctx, *address, headers, options, shown);
}

}  // namespace tarnwick::wsclient
