// A scripted HTTP/1.1 server on 127.0.0.1 for tests of everything that talks HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

/// One write of a response body: sent after its delay and flushed on its own, so a
/// client sees each piece arrive separately.
struct ScriptedPiece {
  std::string data;
  std::chrono::milliseconds delayBefore{0};
  /// When set, the piece (and its delay) waits until a file exists at this path: a test
  /// releases an answer once it has done what must happen while the answer is pending,
  /// however slowly a loaded machine gets there. The wait ends early when the client
  /// closes or the server stops, and gives up after ten minutes.
  std::string holdUntil;
};

/// What the server answers to one request.
struct ScriptedResponse {
  int status = 200;
  /// Sent as given, in order. The server adds only the framing header (Content-Length or
  /// Transfer-Encoding: chunked) and only when the list does not already name it.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Written in order after the headers; each piece waits for its delay and is flushed.
  /// With chunked framing every non-empty piece is one chunk.
  std::vector<ScriptedPiece> body;
  /// kUntilClose sends no length and closes the connection after the body.
  enum class Framing { kContentLength, kChunked, kUntilClose } framing = Framing::kContentLength;
  /// kClean: finish normally (keep-alive unless the client or the headers ask to close).
  /// kReset: after the pieces, reset the TCP connection (RST) without finishing the body.
  /// kHang: after the pieces, keep the connection open writing nothing until the client
  ///        closes it or the server stops.
  /// With kReset and kHang the body stays unfinished: the generated Content-Length is one
  /// byte more than the pieces, and the last chunk is never sent.
  enum class End { kClean, kReset, kHang } end = End::kClean;
  /// The status line's reason phrase; unset: the standard one for the status. Last, so
  /// that responses written as {status, headers, body} keep their meaning.
  std::optional<std::string> reason;
};

/// A request as received, recorded before it is answered.
struct RecordedRequest {
  std::string method;
  std::string target;  ///< as sent: path with query, or absolute-form through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  ///< names as received, in order
  std::string body;                                          ///< exact bytes, de-chunked
  int connection = 0;  ///< 1-based index of the TCP connection it came on, in accept order

  /// First value of the header, matched case-insensitively; "" when absent.
  std::string Header(std::string_view name) const;
  /// The target without query; for an absolute-form target, without scheme and authority.
  std::string Path() const;
};

/// Serves HTTP/1.1 on 127.0.0.1 from a free port: an accept thread plus one thread per
/// connection, keep-alive, chunked request bodies and `Expect: 100-continue`.
/// Answers come from routes (method + path) first, then from the FIFO queue, else 500 with
/// body "no scripted response". All member functions are thread-safe. Stopping (the
/// destructor) cuts delays and hangs short, closes every connection and joins all threads.
class ScriptedServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  /// Binds and starts serving; throws std::system_error when no socket can be bound.
  ScriptedServer();
  /// The same on another local IPv4 address (one a test put on a loopback device in a
  /// network namespace of its own, for example).
  explicit ScriptedServer(std::string address);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const;
  std::string Address() const;  ///< the address listened on, "127.0.0.1" by default
  std::string BaseURL() const;  ///< "http://<address>:<port>"

  /// Queues a response; queued responses answer requests in FIFO order, whatever the path.
  void Enqueue(ScriptedResponse r);
  /// A handler for method + path (path without query) takes precedence over the queue and
  /// may be called many times, from connection threads. A later route for the same
  /// method and path replaces the earlier one. An exception from it becomes a 500; a
  /// handler that blocks holds up the destructor.
  void Route(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> Requests() const;  ///< every request received, in order
  /// True once at least n requests were received; false when the timeout passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  size_t OpenConnections() const;  ///< connections the server still holds open
  /// True once exactly n connections are open; false when the timeout passes first.
  bool WaitForOpenConnections(size_t n, std::chrono::milliseconds timeout) const;
  size_t TotalConnections() const;  ///< connections accepted so far
  size_t Pending() const;           ///< queued responses not used yet

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/// "data: <json>\n\n"
std::string SseData(std::string_view json);
/// "event: <event>\ndata: <json>\n\n"
std::string SseEvent(std::string_view event, std::string_view json);

/// 200-style JSON answer: Content-Type application/json, the body in one piece.
ScriptedResponse JsonResponse(std::string json, int status = 200);
/// An event stream: Content-Type text/event-stream, chunked, one piece per event.
ScriptedResponse SseResponse(std::vector<ScriptedPiece> pieces);

}  // namespace tarnwick::testsupport
