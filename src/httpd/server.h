// A small HTTP/1.1 server for the program's own listeners (the serve front end and the
// webhook receivers): one handler for every request, whole or streamed answers, bounded
// bodies and reads, keep-alive, timeouts, a cap on open connections and a graceful stop.
// Plain TCP only: no TLS, no compression.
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

#include "base/context.h"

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
  /// Ends when the peer closes the connection while the request is handled, or when the
  /// server cuts the connection at shutdown.
  base::Context ctx;

  bool has_header(std::string_view name) const { return headers.has(name); }
  std::string header(std::string_view name) const { return headers.get(name); }
};

/// The writer of a streamed answer, shared by the connection and whoever feeds it; every
/// member may be called from any thread. Pieces wait in a bounded queue (kStreamQueue
/// pieces) and leave as one chunk each.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  /// Queues one piece, waiting while the queue is full; false once the stream has ended
  /// (peer gone, a write timed out, the server cut it, or end was called).
  virtual bool write(std::string_view piece) = 0;
  /// Queues one piece without waiting: with a full queue the piece is dropped. False only
  /// once the stream has ended.
  virtual bool offer(std::string_view piece) = 0;
  /// Whether the peer still holds the connection open and the stream has not ended.
  virtual bool alive() = 0;
  /// Ends the stream after what is queued; later writes are refused.
  virtual void end() = 0;
  /// Runs fn once when the stream is over, whatever ended it (at once, on the caller's
  /// thread, when it already is). fn must not call back into this writer's waits.
  virtual void onEnd(std::function<void()> fn) = 0;
};

inline constexpr size_t kStreamQueue = 64;

/// The answer the handler fills.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  /// When set, the answer is streamed in chunks: the server sends the head and calls it on
  /// a handler thread to write the pieces; the stream ends when it returns. Not called for
  /// HEAD. Holds a handler thread for the stream's life: for short streams.
  std::function<void(StreamWriter&)> stream;
  /// When set, the answer is a stream fed from outside: called once on the I/O thread (it
  /// must not block) with the writer, which lives on until it is ended, the peer goes or
  /// the server stops; no thread is held meanwhile. Not called for HEAD.
  std::function<void(std::shared_ptr<StreamWriter>)> attach;
  /// With attach: text queued (when the queue has room) every heartbeatPeriod, so idle
  /// intermediaries and clients keep the stream open. Zero: none.
  std::chrono::milliseconds heartbeatPeriod{0};
  std::string heartbeat;

  void setHeader(std::string name, std::string value) {
    headers.set(std::move(name), std::move(value));
  }
  void setContent(std::string content, std::string_view contentType);
  void setStream(std::string_view contentType, std::function<void(StreamWriter&)> writer);
  void setAttached(std::string_view contentType,
                   std::function<void(std::shared_ptr<StreamWriter>)> onAttach);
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
  /// Threads that run handlers (and early) apart from the one I/O thread.
  size_t workers = 4;
  /// Open connections at most; 0: the soft RLIMIT_NOFILE less the descriptors already
  /// open and a reserve of kDescriptorReserve. At the cap the connection idle longest is
  /// closed to admit a new one, or, with none idle, the new one is closed at once.
  size_t maxConnections = 0;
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

/// Descriptors left free for the rest of the process (tools, files, pipes) when the
/// connection cap is derived from RLIMIT_NOFILE.
inline constexpr size_t kDescriptorReserve = 64;

/// The server: bind, start, shut down. One I/O thread reads and writes every connection;
/// handlers run on Options::workers threads, so an idle connection or an attached stream
/// holds no thread.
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
  /// Starts the I/O thread and the handler threads. onAcceptEnded runs (on the I/O thread)
  /// if the listener fails by itself, never after a Shutdown.
  void Start(std::function<void()> onAcceptEnded = {});
  /// Starts accepting and blocks until ctx ends (true) or the listener fails by itself
  /// (false). Shutdown is the caller's, after either.
  bool ServeUntil(const base::Context& ctx);
  /// Stops accepting, closes idle connections at once and lets requests in progress
  /// finish within limit; connections still busy then are cut. Joins every thread and
  /// returns whether everything finished within the limit.
  bool Shutdown(std::chrono::milliseconds limit);
  int port() const;
  /// The connection cap in force (after Bind).
  size_t maxConnections() const;
  /// Connections open now.
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::httpd
