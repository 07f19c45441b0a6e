// Outbound HTTP: one request per call, status and headers before the body, the body read
// incrementally (line by line for event streams), cancellation through the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::platform {

/// The peer broke the HTTP protocol: malformed framing or content coding, or a limit on the
/// head, a chunk line or the trailers exceeded. Sending the same request again would meet
/// the same bytes, so callers do not retry it, and it is not a dropped connection.
struct HttpProtocolError final : base::ErrorData {
  explicit HttpProtocolError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

/// True when err or an error it wraps is an HttpProtocolError.
bool IsProtocolError(const base::Error& err);

/// Header fields in the order received or to be sent; names compare case-insensitively.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  /// Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  /// The first value of the name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// One request. Built anew for every try, so the body is owned by value.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

/// Time limits of a client. Zero keeps the client's default; callers bound whole requests
/// with their contexts.
struct HttpTimeouts {
  std::chrono::milliseconds connect{0};         // TCP connect, proxy included
  std::chrono::milliseconds keepAlive{0};       // TCP keep-alive probe period
  std::chrono::milliseconds tlsHandshake{0};    // TLS handshake after connect
  std::chrono::milliseconds responseHeader{0};  // from the request sent to the status line
};

/// Chooses the proxy of one request: a proxy URL ("http://user:pass@host:port",
/// "socks5h://host:port" ...), an empty text for direct, or an error that fails the request.
using ProxyChooser = std::function<std::expected<std::string, base::Error>(const HttpRequest&)>;

/// A response whose body is still streaming. Reads block until data, the end of the body,
/// an error, Close or the end of the request's context. Close may be called from any
/// thread at any time (an idle watchdog uses it) and makes pending and later reads fail
/// with an error of kind kClosed.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int Status() const = 0;
  /// The reason phrase of the status line as the server sent it ("Fine" in
  /// "HTTP/1.1 200 Fine"; empty when it sent none); nothing when the protocol carries no
  /// reason phrase (HTTP/2 and later) or the response does not know it.
  virtual std::optional<std::string> Reason() const { return std::nullopt; }
  virtual const HttpHeaders& Headers() const = 0;
  /// Reads the next line without its "\n" (and without a "\r" before it). At the end of
  /// the body a last line without a terminator is returned, then ErrEOF(). A line longer
  /// than maxLine fails with an error that says so.
  virtual std::expected<std::string, base::Error> ReadLine(size_t maxLine = 1 << 20) = 0;
  /// Reads up to max bytes (at least one unless the body ended: then ErrEOF()).
  virtual std::expected<std::string, base::Error> Read(size_t max) = 0;
  /// Reads the body to its end, keeping at most limit bytes (the rest is discarded).
  virtual std::expected<std::string, base::Error> ReadAll(size_t limit = SIZE_MAX) = 0;
  virtual void Close() = 0;
  /// Ends the exchange from the reading thread once the caller needs nothing more: reads
  /// what is left of the body when that is little and ends within grace (the last chunk's
  /// terminator after an event stream's end marker), so the connection can serve the next
  /// request; otherwise it closes as Close does. Later reads fail as after Close.
  virtual void Finish(std::chrono::milliseconds grace) {
    (void)grace;
    Close();
  }
};

/// Sends requests. Implementations are safe for concurrent use.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Sends req and returns once the status line and headers arrived. Transport failures
  /// come back as errors whose kinds say what broke (kConnReset, kNetwork, kEOF ...);
  /// the end of ctx gives an error that wraps the context's error.
  virtual std::expected<std::unique_ptr<HttpResponse>, base::Error> Do(const base::Context& ctx,
                                                                       const HttpRequest& req) = 0;
};

struct HttpClientOptions {
  HttpTimeouts timeouts;
  /// Without a chooser every request goes direct: the client never reads proxy variables
  /// from the environment by itself.
  ProxyChooser proxy;
  /// Verify TLS peers (always on outside tests).
  bool verifyTls = true;
  /// Bounds the body bytes read from the connection ahead of the reader (one read of at
  /// most this, clamped to 4 KiB ... 64 KiB); the rest waits in the socket.
  size_t maxBuffered = 4 << 20;
  /// When set, makes every connection itself: called once per request with the URL's
  /// host (without brackets) and port, it returns a socket it has connected (directly or
  /// through a tunnel), which the client then uses as is; TLS for https runs inside it.
  /// The client owns the returned descriptor. The chooser is not consulted then: proxying
  /// is the dial's business. A dial error fails the request, wrapped like any other.
  std::function<std::expected<int, base::Error>(const base::Context& ctx, const std::string& host,
                                                int port)>
      dial;
  /// Every request on a fresh connection, closed after it.
  bool forbidReuse = false;
  /// A file of CA certificates for TLS peers; empty means the system's.
  std::string caFile;
};

/// The HTTP/1.1 client (http and https; proxies from the chooser or the dial).
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

}  // namespace tarnwick::platform
