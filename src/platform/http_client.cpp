// The HTTP/1.1 client. Synchronous on the caller's thread: Do connects (directly, through
// a proxy or through the caller's dial), sends the request and parses the head; the
// response then reads its body straight from the connection on the reader's thread. A
// body read to its end leaves its connection to the client's pool. Other threads end
// waits through the request's Interrupt (context end) or Close.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "base/base64.h"
#include "base/text.h"
#include "platform/http.h"
#include "platform/http_conn.h"
#include "platform/http_decode.h"
#include "platform/http_url.h"
#include "platform/proxy_dial.h"

namespace tarnwick::platform {

using base::Error;
using base::ErrorKind;
using base::Fail;
using detail::Interrupt;
using detail::ParsedUrl;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxIdle = 16;           // pooled connections per client
constexpr size_t kFinishLimit = 64 << 10;  // body bytes Finish reads to keep a connection
constexpr size_t kDecodeStep = 64 << 10;  // decoded bytes per step, so a bomb cannot balloon
constexpr uint32_t kHeaderLimit = 256 << 10;
// A chunked body's own lines sit in the read buffer until they are whole, outside the
// parser's head limit, so they get bounds of their own.
constexpr size_t kMaxChunkLine = 4 << 10;  // chunk size and extensions
constexpr size_t kMaxTrailers = 64 << 10;  // fields after the last chunk
constexpr std::string_view kChunkLineTooLong = "malformed response: chunk extension too long";
constexpr std::string_view kTrailersTooLong = "malformed response: trailers too long";

// ---- texts -------------------------------------------------------------------------

/// "POST" -> "Post", as request failures are commonly named.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

/// The prefix of every failure of one request: `Post "http://host/path"`.
std::string opText(const HttpRequest& req) {
  return fmt::format("{} {}", opName(req.method), base::GoQuote(detail::RedactUrl(req.url)));
}

Error opError(const std::string& op, std::string_view what, ErrorKind kind) {
  return base::NewError(fmt::format("{}: {}", op, what), kind);
}

Error opCause(const std::string& op, const Error& cause, ErrorKind kind) {
  return base::WithCause(fmt::format("{}: {}", op, cause.message()), cause, kind);
}

Error wrapOp(const std::string& op, const Error& cause) { return opCause(op, cause, cause.kind()); }

/// A response that broke the protocol: never taken for a dropped connection.
Error protocolError(const std::string& op, std::string_view what) {
  Error leaf = base::MakeError<HttpProtocolError>(std::string(what));
  return base::WithCause(fmt::format("{}: {}", op, what), leaf, ErrorKind::kGeneric);
}

/// A proxy URL that cannot be used, quoted only when no form of its password shows.
Error proxySyntaxError(const std::string& proxy) {
  std::string shown = detail::RedactUrl(proxy);
  std::string_view password = detail::PasswordOf(proxy);
  if (!password.empty() && (shown.find(password) != std::string::npos ||
                            shown.find(detail::PercentDecode(password)) != std::string::npos)) {
    return base::NewError("Unsupported proxy syntax", ErrorKind::kNetwork);
  }
  return base::NewError(fmt::format("Unsupported proxy syntax in {}", base::GoQuote(shown)),
                        ErrorKind::kNetwork);
}

// ---- request validation ------------------------------------------------------------

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// Header values must not carry line breaks or NULs: they would smuggle extra fields
// or a second request onto the wire.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Status validate(const std::string& op, const HttpRequest& req) {
  if (!req.method.empty() && !isToken(req.method)) {
    return Fail(opError(op, fmt::format("invalid method {}", base::GoQuote(req.method)),
                        ErrorKind::kGeneric));
  }
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!isToken(name)) {
      return Fail(opError(op, fmt::format("invalid header field name {}", base::GoQuote(name)),
                          ErrorKind::kGeneric));
    }
    if (!isFieldValue(value)) {
      return Fail(opError(op, fmt::format("invalid header field value for {}", base::GoQuote(name)),
                          ErrorKind::kGeneric));
    }
  }
  return {};
}

/// The request head and body as sent: the caller's fields in order, and of our own only
/// Host, the proxy's credentials, Accept-Encoding (when we decode) and Content-Length.
std::string requestBytes(const HttpRequest& req, const ParsedUrl& u, bool absoluteForm,
                         const ProxyAuth& proxyAuth, bool decode) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string out = method + " ";
  out += absoluteForm ? u.scheme + "://" + u.authority + u.target : u.target;
  out += " HTTP/1.1\r\n";
  if (!req.headers.Has("Host")) out += "Host: " + u.authority + "\r\n";
  if (absoluteForm && proxyAuth.user) {
    out += "Proxy-Authorization: Basic " +
           base::Base64Encode(*proxyAuth.user + ":" + proxyAuth.password) + "\r\n";
  }
  if (u.user && !req.headers.Has("Authorization")) {
    out += "Authorization: Basic " + base::Base64Encode(*u.user + ":" + u.password) + "\r\n";
  }
  for (const auto& [name, value] : req.headers.Fields()) {
    out += name;
    out += value.empty() ? ":\r\n" : ": " + value + "\r\n";
  }
  if (decode) out += "Accept-Encoding: gzip, deflate\r\n";
  bool withBody = method != "HEAD" && (!req.body.empty() || method == "POST" || method == "PUT" ||
                                       method == "PATCH");
  if (withBody && !req.headers.Has("Content-Length")) {
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  out += "\r\n";
  if (withBody && req.body.size() <= (64 << 10)) out += req.body;
  return out;
}

// ---- parsing and decoding -------------------------------------------------------------

/// The response parser: the head into fields in order, body bytes appended to sink.
class Parser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  std::optional<std::string> reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string* sink = nullptr;
  bool chunkLineTooLong = false;

 private:
  using sv = boost::beast::string_view;
  using ec_t = boost::beast::error_code;
  void on_request_impl(bhttp::verb, sv, sv, int, ec_t&) override {}
  void on_response_impl(int code, sv why, int, ec_t&) override {
    status = code;
    reason = std::string(why);
  }
  void on_field_impl(bhttp::field, sv name, sv value, ec_t&) override {
    if (!is_header_done()) fields.emplace_back(std::string(name), std::string(value));  // not trailers
  }
  void on_header_impl(ec_t&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
  size_t on_body_impl(sv body, ec_t&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, sv ext, ec_t& ec) override {
    if (ext.size() > kMaxChunkLine) {
      chunkLineTooLong = true;
      ec = bhttp::error::bad_chunk_extension;
    }
  }
  size_t on_chunk_body_impl(std::uint64_t, sv body, ec_t&) override { return take(body); }
  void on_finish_impl(ec_t&) override {}
  size_t take(sv body) {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
};

std::unique_ptr<Parser> newParser(bool head) {
  auto p = std::make_unique<Parser>();
  p->header_limit(kHeaderLimit);
  // Not boost::none: this Beast compares lengths against an empty limit as if it were 0.
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
  p->skip(head);
  return p;
}

/// Why the unparsed bytes of a chunked body, which the parser needs whole, are over their
/// bounds: a chunk line (size and extensions) not ended within its limit, or the trailers
/// after the last chunk. Nothing while they are within them.
std::optional<std::string_view> chunkOverflow(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the previous chunk's end
  const size_t eol = pending.find("\r\n");
  if (eol == std::string_view::npos) {
    if (pending.size() > kMaxChunkLine) return kChunkLineTooLong;
    return std::nullopt;
  }
  if (eol > kMaxChunkLine) return kChunkLineTooLong;
  if (pending.size() - eol - 2 > kMaxTrailers) return kTrailersTooLong;
  return std::nullopt;
}

std::optional<bool> decodingOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    if (base::AsciiLower(name) != "content-encoding") continue;
    std::string v = base::AsciiLower(base::TrimSpace(value));
    if (v == "gzip" || v == "x-gzip") return true;
    if (v == "deflate") return false;
  }
  return std::nullopt;
}

// ---- connections -------------------------------------------------------------------------

/// One connection with its layers: the socket, TLS to an https proxy, TLS to the target.
struct Conn {
  std::string key;
  std::unique_ptr<detail::Socket> socket;
  std::unique_ptr<detail::Tls> proxyTls;
  std::unique_ptr<detail::Tls> tls;
  ByteStream& top() {
    if (tls) return *tls;
    if (proxyTls) return *proxyTls;
    return *socket;
  }
};

/// Idle keep-alive connections of one client.
class Pool {
 public:
  /// An idle connection for key that the server has not closed meanwhile, or null.
  std::unique_ptr<Conn> Take(const std::string& key) {
    std::unique_ptr<Conn> found;
    std::lock_guard lock(mu_);
    while (!found) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](auto& c) { return c->key == key; });
      if (it == idle_.rend()) return nullptr;
      found = std::move(*it);
      idle_.erase(std::next(it).base());
      // Readable while idle means closed (or unasked-for bytes): unusable either way.
      pollfd p{found->socket->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) found.reset();
    }
    return found;
  }
  void Put(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
    if (idle_.size() > kMaxIdle) idle_.pop_front();
  }

 private:
  std::mutex mu_;
  std::deque<std::unique_ptr<Conn>> idle_;
};

// ---- the response ------------------------------------------------------------------------

Error closedError() { return base::NewError("use of closed network connection", ErrorKind::kClosed); }

Error lineTooLong(size_t maxLine) {
  return base::NewError(fmt::format("http: response line too long (more than {} bytes)", maxLine));
}

/// One exchange on one connection: the head read by Do, the body by the reader.
class Response final : public HttpResponse {
 public:
  struct Setup {
    std::string op;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Interrupt> interrupt;
    bool head = false;
    bool decode = false;
    bool reuse = true;
    size_t readSize = 64 << 10;
  };

  Response(Setup s, std::unique_ptr<Conn> conn) : s_(std::move(s)), conn_(std::move(conn)) {
    conn_->socket->SetInterrupt(s_.interrupt.get());
    liveFd_ = conn_->socket->fd();
    parser_ = newParser(s_.head);
  }
  ~Response() override {
    Close();
    dropConn();
  }

  /// Sends the request (head and body).
  base::Status Send(std::string_view head, std::string_view bigBody) {
    auto ok = conn_->top().Write(head);
    if (ok && !bigBody.empty()) ok = conn_->top().Write(bigBody);
    if (ok) return {};
    sendFailed_ = true;
    return Fail(failure(ok.error()));
  }

  /// Reads up to the end of the final head, within the response-header timeout.
  base::Status ReadHead(std::chrono::milliseconds timeout) {
    if (timeout.count() > 0) {
      conn_->socket->SetDeadline(Clock::now() + timeout,
                                 base::NewError("timeout awaiting response headers", ErrorKind::kNetwork));
    }
    for (;;) {
      if (!parser_->is_header_done()) {
        if (auto ok = step(); !ok) return ok;
        continue;
      }
      if (parser_->status >= 100 && parser_->status < 200 && parser_->status != 101) {
        parser_ = newParser(s_.head);  // an interim answer; the real one follows
        continue;
      }
      break;
    }
    conn_->socket->SetDeadline(std::nullopt);
    headers_ = HttpHeaders();
    for (auto& [n, v] : parser_->fields) headers_.Add(n, v);
    if (s_.decode) {
      if (auto gzip = decodingOf(parser_->fields)) decoder_.emplace(*gzip);
    }
    parser_->sink = decoder_ ? &enc_ : &out_;
    parser_->eager(true);
    if (parser_->is_done()) finishBody();
    return {};
  }

  bool gotBytes() const { return gotBytes_; }
  bool sendFailed() const { return sendFailed_; }
  bool interrupted() const { return closed_ || s_.interrupt->Reason(); }

  int Status() const override { return parser_->status; }
  std::optional<std::string> Reason() const override { return parser_->reason; }
  const HttpHeaders& Headers() const override { return headers_; }

  std::expected<std::string, Error> ReadLine(size_t maxLine) override {
    for (;;) {
      if (auto stop = stopped(); !stop) return Fail(stop.error());
      size_t nl = out_.find('\n', outHead_ + scanned_);
      if (nl != std::string::npos) {
        size_t len = nl - outHead_;
        size_t end = len > 0 && out_[nl - 1] == '\r' ? len - 1 : len;
        if (end > maxLine) return Fail(lineTooLong(maxLine));
        std::string line = out_.substr(outHead_, end);
        consume(len + 1);
        return line;
      }
      size_t avail = out_.size() - outHead_;
      scanned_ = avail;
      size_t least = avail > 0 && out_.back() == '\r' ? avail - 1 : avail;
      if (least > maxLine) return Fail(lineTooLong(maxLine));
      if (!pump()) {
        if (out_.size() - outHead_ > avail) continue;
        if (err_ || avail == 0) return Fail(endError());
        std::string line = out_.substr(outHead_, least);
        consume(avail);
        return line;
      }
    }
  }

  std::expected<std::string, Error> Read(size_t max) override {
    if (max == 0) return std::string();
    for (;;) {
      if (auto stop = stopped(); !stop) return Fail(stop.error());
      if (size_t avail = out_.size() - outHead_; avail > 0) {
        size_t n = std::min(avail, max);
        std::string out = out_.substr(outHead_, n);
        consume(n);
        return out;
      }
      if (!pump() && out_.size() == outHead_) return Fail(endError());
    }
  }

  std::expected<std::string, Error> ReadAll(size_t limit) override {
    std::string out;
    for (;;) {
      if (auto stop = stopped(); !stop) return Fail(stop.error());
      if (size_t avail = out_.size() - outHead_; avail > 0) {
        out.append(out_, outHead_, std::min(avail, limit - out.size()));
        consume(avail);
        continue;
      }
      if (!pump() && out_.size() == outHead_) {
        if (err_) return Fail(err_);
        return out;
      }
    }
  }

  void Finish(std::chrono::milliseconds grace) override {
    if (!closed_ && !ended_ && !err_ && conn_ && s_.reuse && parser_->keep_alive() &&
        !s_.interrupt->Reason()) {
      conn_->socket->SetDeadline(Clock::now() + grace,
                                 base::NewError("body did not end", ErrorKind::kNetwork));
      size_t left = kFinishLimit;
      while (pump()) {
        const size_t avail = out_.size() - outHead_;
        if (avail > left) break;  // more than a tail: not worth keeping the connection
        left -= avail;
        consume(avail);
      }
      // A body that ended has gone to the pool with its deadline cleared; else the close
      // below drops the connection.
    }
    Close();
  }

  void Close() override {
    closed_ = true;
    // Wakes a read blocked in another thread at once and lets the server see the end.
    std::lock_guard lock(fdMu_);
    if (liveFd_ >= 0) ::shutdown(liveFd_, SHUT_RDWR);
  }

 private:
  /// The error of a read after Close or the context's end, which win over buffered data.
  base::Status stopped() {
    if (closed_) {
      dropConn();
      return Fail(closedError());
    }
    if (Error why = s_.interrupt->Reason()) {
      dropConn();
      return Fail(why);
    }
    return {};
  }

  Error endError() const { return err_ ? err_ : base::ErrEOF(); }

  /// A failure of the connection as this request's error.
  Error failure(const Error& cause) {
    if (closed_) return closedError();
    if (Error why = s_.interrupt->Reason()) return why;
    return wrapOp(s_.op, cause);
  }

  /// Ends the exchange for a response that broke the protocol.
  Error broken(std::string_view what) {
    Error e = protocolError(s_.op, what);
    fail(e);
    return e;
  }

  void fail(Error err) {
    if (!err_) err_ = std::move(err);
    dropConn();
  }

  void consume(size_t n) {
    outHead_ += n;
    scanned_ = 0;
    if (outHead_ == out_.size()) {
      out_.clear();
      outHead_ = 0;
    } else if (outHead_ > (1 << 20) && outHead_ > out_.size() / 2) {
      out_.erase(0, outHead_);
      outHead_ = 0;
    }
  }

  /// One step of the head or body: parse what is buffered, else read more.
  base::Status step() {
    if (!needRead_ && inHead_ < in_.size()) {
      boost::beast::error_code ec;
      size_t n = parser_->put(boost::asio::buffer(in_.data() + inHead_, in_.size() - inHead_), ec);
      inHead_ += n;
      if (inHead_ == in_.size()) {
        in_.clear();
        inHead_ = 0;
      }
      if (ec == bhttp::error::need_more) {
        needRead_ = true;
        if (parser_->is_header_done() && parser_->chunked()) {
          auto over = chunkOverflow(std::string_view(in_).substr(inHead_));
          if (over) return Fail(broken(*over));
        }
      } else if (ec) {
        if (parser_->chunkLineTooLong) return Fail(broken(kChunkLineTooLong));
        return Fail(broken(fmt::format("malformed HTTP response: {}", ec.message())));
      }
      return {};
    }
    if (!conn_) return Fail(err_ ? err_ : closedError());
    // Grows the buffer without zeroing the bytes the read is about to fill.
    const size_t old = in_.size();
    std::expected<size_t, Error> got = 0;
    in_.resize_and_overwrite(old + s_.readSize, [&](char* p, size_t) {
      got = conn_->top().Read(p + old, s_.readSize);
      return old + (got ? *got : 0);
    });
    needRead_ = false;
    if (!got) {
      Error e = failure(got.error());
      fail(e);
      return Fail(e);
    }
    if (*got > 0) {
      gotBytes_ = true;
      return {};
    }
    return atEOF();
  }

  base::Status atEOF() {
    Error e;
    if (closed_ || s_.interrupt->Reason()) {
      e = failure(Error());
    } else if (!parser_->is_header_done()) {
      e = gotBytes_ ? opCause(s_.op, base::ErrUnexpectedEOF(), ErrorKind::kUnexpectedEOF)
                    : opCause(s_.op, base::ErrEOF(), ErrorKind::kEOF);
    } else {
      boost::beast::error_code ec;
      parser_->put_eof(ec);
      if (!ec) return {};
      e = opCause(s_.op, base::ErrUnexpectedEOF(), ErrorKind::kUnexpectedEOF);
    }
    fail(e);
    return Fail(e);
  }

  /// Moves the body along; false once it ended (cleanly or with err_).
  bool pump() {
    if (err_ || ended_) return false;
    if (decoder_ && encHead_ < enc_.size()) {
      size_t before = encHead_;
      auto produced = decoder_->Run(enc_, encHead_, out_, kDecodeStep);
      if (encHead_ == enc_.size()) {
        enc_.clear();
        encHead_ = 0;
      }
      if (!produced) {
        fail(wrapOp(s_.op, produced.error()));
        return false;
      }
      if (*produced > 0 || encHead_ != before) return true;
    }
    if (parser_->is_done()) {
      finishBody();
      return false;
    }
    return step().has_value();
  }

  void finishBody() {
    if (decoder_ && (encHead_ < enc_.size())) return;  // still decoding
    if (decoder_ && decoder_->truncated()) {
      fail(opCause(s_.op, base::ErrUnexpectedEOF(), ErrorKind::kUnexpectedEOF));
      return;
    }
    ended_ = true;
    bool reusable = s_.reuse && parser_->keep_alive() && in_.size() == inHead_ && !interrupted();
    std::unique_ptr<Conn> conn = takeConn();
    if (conn && reusable) {
      conn->socket->SetInterrupt(nullptr);
      conn->socket->SetDeadline(std::nullopt);
      s_.pool->Put(std::move(conn));
    }
  }

  std::unique_ptr<Conn> takeConn() {
    std::lock_guard lock(fdMu_);
    liveFd_ = -1;
    return std::move(conn_);
  }
  void dropConn() { takeConn().reset(); }

  Setup s_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  HttpHeaders headers_;
  std::optional<detail::Decoder> decoder_;
  std::string in_;  // bytes read and not yet parsed
  size_t inHead_ = 0;
  bool needRead_ = false;
  bool gotBytes_ = false;
  bool sendFailed_ = false;
  std::string enc_;  // encoded body bytes not yet decoded
  size_t encHead_ = 0;
  std::string out_;  // body bytes for the reader
  size_t outHead_ = 0;
  size_t scanned_ = 0;
  bool ended_ = false;
  Error err_;
  std::atomic<bool> closed_{false};
  std::mutex fdMu_;
  int liveFd_ = -1;  // the connection's socket while this response holds it
};

/// The response with its context callback, which must go before the response does.
class GuardedResponse final : public HttpResponse {
 public:
  GuardedResponse(std::unique_ptr<Response> r, std::unique_ptr<base::ScopedCallback> onDone)
      : r_(std::move(r)), onDone_(std::move(onDone)) {}
  ~GuardedResponse() override { onDone_.reset(); }
  int Status() const override { return r_->Status(); }
  std::optional<std::string> Reason() const override { return r_->Reason(); }
  const HttpHeaders& Headers() const override { return r_->Headers(); }
  std::expected<std::string, Error> ReadLine(size_t maxLine) override {
    return r_->ReadLine(maxLine);
  }
  std::expected<std::string, Error> Read(size_t max) override { return r_->Read(max); }
  std::expected<std::string, Error> ReadAll(size_t limit) override { return r_->ReadAll(limit); }
  void Close() override { r_->Close(); }
  void Finish(std::chrono::milliseconds grace) override { r_->Finish(grace); }

 private:
  std::unique_ptr<Response> r_;
  std::unique_ptr<base::ScopedCallback> onDone_;
};

// ---- the client ----------------------------------------------------------------------------

struct Route {
  std::string proxyURL;  // as chosen, "" for direct
  std::optional<ParsedUrl> proxy;
};

class Client final : public HttpClient {
 public:
  explicit Client(HttpClientOptions options)
      : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

  std::expected<std::unique_ptr<HttpResponse>, Error> Do(const base::Context& ctx,
                                                         const HttpRequest& req) override;

 private:
  std::expected<std::unique_ptr<Conn>, Error> open(const base::Context& ctx, const ParsedUrl& u,
                                                   const Route& route, const Interrupt& intr);
  base::Status tunnel(Conn& c, const ParsedUrl& u, const ParsedUrl& proxy, const Interrupt& intr);
  base::Status startTls(detail::Tls& tls, detail::Socket& socket, const std::string& host);
  std::expected<std::shared_ptr<detail::TlsConfig>, Error> tlsConfig() {
    std::call_once(tlsOnce_, [this] { tls_ = detail::TlsConfig::New(options_.verifyTls, options_.caFile); });
    return tls_;
  }

  const HttpClientOptions options_;
  std::shared_ptr<Pool> pool_;
  std::once_flag tlsOnce_;
  std::expected<std::shared_ptr<detail::TlsConfig>, Error> tls_;
};

base::Status Client::startTls(detail::Tls& tls, detail::Socket& socket, const std::string& host) {
  if (options_.timeouts.tlsHandshake.count() > 0) {
    socket.SetDeadline(Clock::now() + options_.timeouts.tlsHandshake,
                       base::NewError("TLS handshake timeout", ErrorKind::kNetwork));
  }
  auto ok = tls.Handshake(host);
  socket.SetDeadline(std::nullopt);
  return ok;
}

base::Status Client::tunnel(Conn& c, const ParsedUrl& u, const ParsedUrl& proxy,
                            const Interrupt& intr) {
  ProxyAuth auth{proxy.user, proxy.password};
  ByteStream& lower = c.top();
  if (options_.timeouts.connect.count() > 0) {
    c.socket->SetDeadline(Clock::now() + options_.timeouts.connect,
                          base::NewError("proxy handshake timeout", ErrorKind::kNetwork));
  }
  base::Status ok;
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    std::string host = u.host;
    if (proxy.scheme == "socks5") {
      auto ip = detail::ResolveFirst(u.host, intr, std::nullopt);
      if (!ip) return Fail(ip.error());
      host = *ip;
    }
    ok = Socks5Connect(lower, JoinHostPort(proxy.host, proxy.port), host, u.port, auth);
  } else if (u.scheme == "https") {
    auto reply = HttpConnect(lower, JoinHostPort(u.host, u.port), auth);
    if (!reply) {
      ok = Fail(reply.error());
    } else if (reply->code != 200) {
      ok = Fail(base::NewError(fmt::format("CONNECT tunnel failed, response {}", reply->code),
                               ErrorKind::kNetwork));
    }
  }
  c.socket->SetDeadline(std::nullopt);
  return ok;
}

std::expected<std::unique_ptr<Conn>, Error> Client::open(const base::Context& ctx,
                                                         const ParsedUrl& u, const Route& route,
                                                         const Interrupt& intr) {
  auto c = std::make_unique<Conn>();
  if (options_.dial) {
    auto fd = options_.dial(ctx, u.host, u.port);
    if (!fd) return Fail(fd.error());
    c->socket = std::make_unique<detail::Socket>(*fd, true);
  } else {
    const std::string& host = route.proxy ? route.proxy->host : u.host;
    int port = route.proxy ? route.proxy->port : u.port;
    auto fd = detail::ConnectTcp(host, port, intr, options_.timeouts.connect,
                                 options_.timeouts.keepAlive, route.proxy.has_value());
    if (!fd) return Fail(fd.error());
    c->socket = std::make_unique<detail::Socket>(*fd, true);
  }
  c->socket->SetInterrupt(&intr);
  bool needTls = u.scheme == "https" || (route.proxy && route.proxy->scheme == "https");
  std::shared_ptr<detail::TlsConfig> config;
  if (needTls) {
    auto made = tlsConfig();
    if (!made) return Fail(made.error());
    config = *made;
  }
  if (route.proxy) {
    if (route.proxy->scheme == "https") {
      c->proxyTls = std::make_unique<detail::Tls>(*c->socket, config);
      if (auto ok = startTls(*c->proxyTls, *c->socket, route.proxy->host); !ok) {
        return Fail(ok.error());
      }
    }
    if (auto ok = tunnel(*c, u, *route.proxy, intr); !ok) return Fail(ok.error());
  }
  if (u.scheme == "https") {
    c->tls = std::make_unique<detail::Tls>(c->top(), config);
    if (auto ok = startTls(*c->tls, *c->socket, u.host); !ok) return Fail(ok.error());
  }
  return c;
}

std::expected<std::unique_ptr<HttpResponse>, Error> Client::Do(const base::Context& ctx,
                                                               const HttpRequest& req) {
  std::string op = opText(req);
  auto u = detail::ParseRequestUrl(req.url);
  if (!u) return Fail(wrapOp(op, u.error()));
  if (auto ok = validate(op, req); !ok) return Fail(ok.error());
  if (ctx.Done()) return Fail(opCause(op, ctx.Err(), ErrorKind::kGeneric));
  Route route;
  if (options_.proxy && !options_.dial) {
    auto chosen = options_.proxy(req);
    if (!chosen) return Fail(opCause(op, chosen.error(), ErrorKind::kGeneric));
    route.proxyURL = std::move(*chosen);
    if (!route.proxyURL.empty()) {
      auto p = detail::ParseProxyUrl(route.proxyURL);
      if (!p) return Fail(wrapOp(op, proxySyntaxError(route.proxyURL)));
      route.proxy = std::move(*p);
    }
  }
  auto intr = std::make_shared<Interrupt>();
  if (intr->fd() < 0) return Fail(opError(op, "cannot create an event descriptor", ErrorKind::kGeneric));
  auto onDone = std::make_unique<base::ScopedCallback>(
      ctx, [intr, ctx, op] { intr->Fire(opCause(op, ctx.Err(), ErrorKind::kGeneric)); });

  bool decode = !req.headers.Has("Accept-Encoding");
  bool absolute = route.proxy && u->scheme == "http" && route.proxy->scheme.starts_with("http");
  ProxyAuth proxyAuth;
  if (route.proxy) proxyAuth = {route.proxy->user, route.proxy->password};
  std::string head = requestBytes(req, *u, absolute, proxyAuth, decode);
  std::string_view bigBody;
  bool isHead = req.method == "HEAD";
  if (!isHead && req.body.size() > (64 << 10)) bigBody = req.body;
  std::string key = fmt::format("{}|{}|{}|{}|{}", options_.dial ? "dial" : "", u->scheme, u->host,
                                u->port, route.proxyURL);
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    if (!options_.forbidReuse && attempt == 0) conn = pool_->Take(key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto opened = open(ctx, *u, route, *intr);
      if (!opened) {
        if (Error why = intr->Reason()) return Fail(why);
        return Fail(wrapOp(op, opened.error()));
      }
      conn = std::move(*opened);
      conn->key = key;
    }
    size_t readSize = std::clamp<size_t>(options_.maxBuffered, 4 << 10, 64 << 10);
    auto resp = std::make_unique<Response>(
        Response::Setup{op, pool_, intr, isHead, decode, !options_.forbidReuse, readSize},
        std::move(conn));
    auto sent = resp->Send(head, bigBody);
    if (sent) sent = resp->ReadHead(options_.timeouts.responseHeader);
    if (sent) return std::make_unique<GuardedResponse>(std::move(resp), std::move(onDone));
    // A pooled connection the server closed meanwhile: once more on a fresh one.
    bool stale = reused && !resp->gotBytes() && !resp->interrupted() &&
                 (resp->sendFailed() || base::Is(sent.error(), ErrorKind::kEOF) ||
                  base::Is(sent.error(), ErrorKind::kConnReset));
    if (!stale) return Fail(sent.error());
  }
}

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<Client>(std::move(options));
}

}  // namespace tarnwick::platform
