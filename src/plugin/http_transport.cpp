/*
 * Carries each JSON-RPC message as one POST. call and notify take the transport's lock. post
 * builds the request with the configured headers and any kept session id, and keepSession stores
 * the id the server returns. The answer is read either as a single JSON body (decodeRPCResult) or
 * as an event stream, which SSEReader scans for the event with the matching id. The HTTP client is
 * built on first use and dropped by close, so a later call builds a new one; BodyCloser closes
 * each response however the exchange ends.
 */
#include "plugin/http_transport.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/text.h"
#include "netclient/proxy_rules.h"
#include "platform/http.h"

namespace tarnwick::plugin {

namespace {

using base::Error;

// True for a header token byte: visible ASCII that is not one of the listed separators.
// canonicalHeaderKey returns a name holding any other byte unchanged.
bool tokenByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

/// Reads at most limit bytes of the body; the rest is left unread.
std::expected<std::string, Error> readAtMost(platform::HttpResponse& resp, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    // Each read asks for at most 64 KiB and never more than the bytes still allowed, so out stops
    // at exactly limit. EOF ends the loop quietly; any other read error fails the whole read.
    auto piece = resp.Read(std::min<size_t>(limit - out.size(), 64 << 10));
    if (!piece) {
      if (base::Is(piece.error(), base::ErrorKind::kEOF)) break;
      return base::Fail(piece.error());
    }
    out += *piece;
  }
  return out;
}

/// Closes a response on every way out.
struct BodyCloser {
  platform::HttpResponse& resp;
  ~BodyCloser() { resp.Close(); }
};

/// One event stream read to the event that answers one request id.
class SSEReader {
 public:
  SSEReader(std::string_view name, int64_t id) : name_(name), id_(id) {}

  std::expected<std::string, Error> Read(platform::HttpResponse& resp) {
    size_t total = 0;
    std::string pending;  // the start of a line whose end has not arrived
    Error readErr;
    // One byte past the bound tells a stream that went over it from one that ended there.
    while (total <= kHTTPBodyLimit) {
      // The reads add up to at most kHTTPBodyLimit + 1 bytes. For example, with a 10-byte limit
      // and 11 bytes received, total becomes 11 and the size error follows the loop.
      auto piece = resp.Read(std::min<size_t>(kHTTPBodyLimit + 1 - total, 64 << 10));
      if (!piece) {
        if (!base::Is(piece.error(), base::ErrorKind::kEOF)) readErr = piece.error();
        break;
      }
      total += piece->size();
      // Only the new bytes can hold a newline not yet seen, so the search starts at the old length
      // of pending.
      size_t scanFrom = pending.size();
      pending += *piece;
      size_t start = 0;
      while (true) {
        size_t nl = pending.find('\n', scanFrom);
        if (nl == std::string::npos) break;
        // Each complete line goes to line(). The first event that answers id_ ends the read at
        // once, and the rest of the stream stays unread.
        if (auto done = line(std::string_view(pending).substr(start, nl - start))) return *done;
        start = nl + 1;
        scanFrom = start;
      }
      // Keeps only the unfinished tail, so a handled line is never scanned again.
      pending.erase(0, start);
    }
    // A read error is reported before the size check, and an over-long stream fails without its
    // trailing data being looked at.
    if (readErr) return base::Fail(pluginError(name_, "read SSE", readErr));
    if (total > kHTTPBodyLimit) return base::Fail(pluginError(name_, messageTooLarge()));
    // A last line with no newline, and then an event with no closing blank line, are still handled
    // when the stream ends.
    if (!pending.empty()) {
      if (auto done = line(pending)) return *done;
    }
    if (auto done = dispatch()) return *done;
    return base::Fail(base::NewError(fmt::format(
        "plugin {}: SSE stream ended without a response to id {}", base::GoQuote(name_), id_)));
  }

 private:
  using Outcome = std::optional<std::expected<std::string, Error>>;

  Outcome line(std::string_view l) {
    // Both LF and CRLF line ends are accepted. A blank line ends an event, and every line other
    // than data: is ignored.
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) return dispatch();
    if (!l.starts_with("data:")) return std::nullopt;
    l.remove_prefix(5);
    if (l.starts_with(' ')) l.remove_prefix(1);
    // The data lines of one event are joined with newlines.
    if (hasData_) data_ += '\n';
    data_ += l;
    hasData_ = true;
    return std::nullopt;
  }

  Outcome dispatch() {
    if (!hasData_) return std::nullopt;
    std::string text = std::move(data_);
    data_.clear();
    hasData_ = false;
    auto msg = decodeIncoming(text);
    // Events that fail to decode, that are server requests or notifications (decodeIncoming's
    // empty result), or that answer another id are dropped, and reading goes on.
    if (!msg || !*msg || (*msg)->id != id_) return std::nullopt;
    if ((*msg)->error)
      return std::expected<std::string, Error>(base::Fail(pluginError(name_, (*msg)->error)));
    return std::expected<std::string, Error>(std::move((*msg)->result));
  }

  std::string name_;
  int64_t id_;
  std::string data_;
  bool hasData_ = false;
};

class HTTPTransport final : public Transport {
 public:
  HTTPTransport(std::string name, std::string url, std::map<std::string, std::string> headers)
      : name_(std::move(name)), url_(std::move(url)), headers_(std::move(headers)) {}

  std::expected<std::string, Error> call(const base::Context& ctx, std::string_view method,
                                         const nlohmann::json& params) override {
    // Whole exchanges are serialized, so ids rise one by one and a session id from one response
    // reaches the next request.
    std::lock_guard lock(mu_);
    // Pre-increment makes the first id 1. Id 0 is what notify passes, and encodeRequest writes no
    // id for it.
    int64_t id = ++nextID_;
    auto resp = post(ctx, encodeRequest(id, method, params));
    if (!resp) return base::Fail(pluginError(name_, method, resp.error()));
    platform::HttpResponse& r = **resp;
    BodyCloser closer{r};
    // The session is kept before the status check, so an error response can set it too.
    keepSession(r);
    int status = r.Status();
    if (status >= 200 && status <= 299) {
      // A 2xx answer is either an event stream to be searched for this id or one JSON response
      // body.
      if (r.Headers().Get("Content-Type").starts_with("text/event-stream")) {
        return SSEReader(name_, id).Read(r);
      }
      return decodeRPCResult(r);
    }
    // On a non-2xx status, only the first kHTTPErrorBodyLimit bytes of the body, trimmed, go into
    // the error; if they cannot be read, the text stays empty.
    auto body = readAtMost(r, kHTTPErrorBodyLimit);
    std::string text = body ? std::string(base::TrimSpace(*body)) : std::string();
    return base::Fail(base::NewError(
        fmt::format("plugin {}: {}: http {}: {}", base::GoQuote(name_), method, status, text)));
  }

  base::Status notify(const base::Context& ctx, std::string_view method,
                      const nlohmann::json& params) override {
    std::lock_guard lock(mu_);
    auto resp = post(ctx, encodeRequest(0, method, params));
    if (!resp) return base::Fail(pluginError(name_, method, resp.error()));
    platform::HttpResponse& r = **resp;
    BodyCloser closer{r};
    keepSession(r);
    (void)readAtMost(r, kHTTPBodyLimit);
    int status = r.Status();
    if (status < 200 || status > 299) {
      return base::Fail(base::NewError(
          fmt::format("plugin {}: {}: http {}", base::GoQuote(name_), method, status)));
    }
    return {};
  }

  /// Drops the client and with it its idle connections; a later call opens new ones.
  void close() override {
    std::lock_guard lock(clientMu_);
    client_.reset();
  }

 private:
  // Built under clientMu_ rather than mu_, so close can drop the client while an exchange holds
  // mu_. The exchange keeps its own share of the pointer until Do returns.
  std::shared_ptr<platform::HttpClient> client() {
    std::lock_guard lock(clientMu_);
    if (!client_) {
      platform::HttpClientOptions opts;
      // Read per request, so a change of the variables applies to the next message.
      opts.proxy = [](const platform::HttpRequest& req) {
        return netclient::RulesChooser(netclient::RulesFromEnvironment())(req);
      };
      client_ = platform::NewHttpClient(std::move(opts));
    }
    return client_;
  }

  // Caller holds mu_.
  std::expected<std::unique_ptr<platform::HttpResponse>, Error> post(const base::Context& ctx,
                                                                     std::string body) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    // Header names from the server record are canonicalized before they are set.
    for (const auto& [name, value] : headers_) req.headers.Set(canonicalHeaderKey(name), value);
    // Sent only once a response has carried a session id; until then requests go without one.
    if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
    return client()->Do(ctx, req);
  }

  // Caller holds mu_.
  void keepSession(const platform::HttpResponse& r) {
    std::string id = r.Headers().Get("Mcp-Session-Id");
    // An absent or empty header leaves the kept session as it is; a new id replaces the old one.
    if (!id.empty()) session_ = std::move(id);
  }

  std::expected<std::string, Error> decodeRPCResult(platform::HttpResponse& r) {
    // Reads one byte past the limit, so a body of exactly kHTTPBodyLimit bytes passes and a longer
    // one is refused.
    auto body = readAtMost(r, kHTTPBodyLimit + 1);
    if (!body) return base::Fail(pluginError(name_, "read response", body.error()));
    if (body->size() > kHTTPBodyLimit) return base::Fail(pluginError(name_, messageTooLarge()));
    // Surrounding whitespace is trimmed before decoding. An error object in the response becomes
    // this call's error.
    auto resp = decodeResponse(base::TrimSpace(*body));
    if (!resp) return base::Fail(pluginError(name_, "decode response", resp.error()));
    if (resp->error) return base::Fail(pluginError(name_, resp->error));
    return std::move(resp->result);
  }

  const std::string name_;
  const std::string url_;
  const std::map<std::string, std::string> headers_;

  std::mutex mu_;  // one exchange at a time; guards nextID_ and session_
  int64_t nextID_ = 0;
  // Empty until a response carries Mcp-Session-Id.
  std::string session_;

  std::mutex clientMu_;
  // Null before first use and after close.
  std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace

// Capitalizes the first letter and each letter after a hyphen, and lowercases the rest. For
// example, "x-API-key" becomes "X-Api-Key".
std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!tokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::expected<std::unique_ptr<Transport>, Error> newHTTPTransport(const Spec& spec) {
  // An empty URL is refused here, before any request exists.
  if (spec.URL.empty()) {
    return base::Fail(
        base::NewError(fmt::format("http plugin {}: url is required", base::GoQuote(spec.Name))));
  }
  return std::make_unique<HTTPTransport>(spec.Name, spec.URL, spec.Headers);
}

}  // namespace tarnwick::plugin
