// A small HTTP/1.1 server for the program's own listeners (the serve front end and the
// webhook receivers): one handler for every request, whole or streamed answers, bounded
// bodies, keep-alive, timeouts and a graceful stop. Plain TCP only: no TLS, no compression.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::base {
class Context;
}

namespace tarnwick::httpd {

/// Header fields in the order given; names are compared without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  /// Appends a field, keeping any of the same name.
  void add(std::string name, std::string value);
  /// Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  /// The first value of that name, or "".
  std::string get(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

/// One request as the handler sees it; the body is read whole (within the bound) first.
struct Request {
  std::string method;
  /// The decoded path, without the query.
  std::string path;
  /// The request target as sent.
  std::string target;
  Headers headers;
  std::string body;
  /// The body was longer than the bound and only its first maxBody bytes were kept (when
  /// the server truncates rather than refuses).
  bool bodyTruncated = false;
  std::string remoteAddr;
  int remotePort = 0;
  /// When the first byte of the request arrived.
  std::chrono::steady_clock::time_point started;

  bool has_header(std::string_view name) const { return headers.has(name); }
  std::string header(std::string_view name) const { return headers.get(name); }
};

/// The writer of a streamed answer; used on the connection's own thread only.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  /// Sends one piece at once (one chunk); false once the peer is gone or the write timed out.
  virtual bool write(std::string_view piece) = 0;
  /// Whether the peer still holds the connection open.
  virtual bool alive() = 0;
};

/// The answer the handler fills.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  /// When set, the answer is streamed in chunks: the server sends the head, then calls it
  /// to write the pieces, then ends the stream. Not called for HEAD.
  std::function<void(StreamWriter&)> stream;

  void setHeader(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
  }
  void setContent(std::string content, std::string_view contentType);
  void setStream(std::string_view contentType, std::function<void(StreamWriter&)> writer);
};

using Handler = std::function<void(const Request&, Response&)>;

/// What happens to a body longer than maxBody.
enum class OverLimit {
  kRefuse,    // 413 before the handler runs
  kTruncate,  // the handler gets the first maxBody bytes and bodyTruncated
};

struct Options {
  size_t maxBody = size_t{8} << 20;
  OverLimit overLimit = OverLimit::kRefuse;
  /// Connections served at once; more wait for a free one.
  size_t workers = 8;
  /// The whole head of a request must arrive within readTimeout, and the body may pause
  /// no longer than that between reads.
  std::chrono::milliseconds readTimeout{10000};
  /// How long a connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120000};
  /// How long one write may wait for the peer to take bytes.
  std::chrono::milliseconds writeTimeout{120000};
  /// Runs once the head is read, before the body: returns true when it answered, and the
  /// body is then not read (nor the handler run). May be empty.
  std::function<bool(const Request&, Response&)> early;
  /// Called once per answer sent (also for answers the server produced itself).
  std::function<void(const Request&, const Response&)> logger;
  /// Fills the answers the server produces itself (400, 413, 414); they carry no body
  /// otherwise.
  std::function<void(Response&)> errorPage;
};

/// A failed bind: the failing step ("bind", "listen", "lookup") and errno.
struct BindError {
  std::string op;
  int err = 0;
};

/// The server: bind, start, shut down. Handlers run on the connection threads (one per
/// connection being served, at most Options::workers).
class Server {
 public:
  Server(Options opts, Handler handler);
  /// Stops at once (no grace) and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and listens on host (empty: every IPv4 address) and port (0: any free one);
  /// returns the bound port. SO_REUSEADDR only, so a port in use is refused.
  std::expected<int, BindError> Bind(const std::string& host, int port);
  /// Starts accepting on a thread of its own. onAcceptEnded runs (on that thread) if the
  /// listener fails by itself, never after a Shutdown.
  void Start(std::function<void()> onAcceptEnded = {});
  /// Starts accepting and blocks until ctx ends (true) or the listener fails by itself
  /// (false). Shutdown is the caller's, after either.
  bool ServeUntil(const base::Context& ctx);
  /// Stops accepting, closes idle connections at once and lets requests in progress
  /// finish within limit; connections still busy then are cut. Joins every thread and
  /// returns whether everything finished within the limit.
  bool Shutdown(std::chrono::milliseconds limit);
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::httpd
