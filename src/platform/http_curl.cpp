// The libcurl client: one event-loop thread per client drives every transfer through a
// multi handle; readers and cancellers talk to it through flags and curl_multi_wakeup.
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "platform/curl_lib.h"
#include "platform/http.h"
#include "platform/http_body.h"

namespace tarnwick::platform {

using base::Clock;
using base::Error;
using base::ErrorKind;
using base::Fail;

namespace {

// The loop wakes at least this often even when neither curl nor a timer asks it to.
constexpr std::chrono::milliseconds kMaxPollWait{10000};

/// The loaded libcurl. Called only once a loop exists, which needs the library loaded.
const CurlApi& lib() { return **Curl(); }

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

/// The URL with the password of its user info replaced, so errors never show it.
std::string redactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

/// The prefix of every failure of one request: `Post "http://host/path"`.
std::string opText(const HttpRequest& req) {
  return fmt::format("{} {}", opName(req.method), base::GoQuote(redactURL(req.url)));
}

Error opError(const std::string& op, std::string_view what, ErrorKind kind) {
  return base::NewError(fmt::format("{}: {}", op, what), kind);
}

Error opCause(const std::string& op, const Error& cause, ErrorKind kind) {
  return base::WithCause(fmt::format("{}: {}", op, cause.message()), cause, kind);
}

/// The password of a URL's user information as written, or empty. The user information
/// is taken generously (from "://" to the last "@"), since curl quotes URLs it could not
/// parse as they are.
std::string_view passwordOf(std::string_view url) {
  size_t sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  std::string_view userinfo = url.substr(start, at - start);
  size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

/// curl's text about a failed transfer, fit to join our errors. curl quotes a proxy URL
/// it cannot use whole ("Unsupported proxy syntax in '<url>'"), password included: each
/// URL of the transfer is replaced by its redacted form, and should a password still
/// show (as written or decoded), curl's generic text for the code stands instead.
std::string curlDetail(CURLcode rc, const char* errbuf,
                       std::initializer_list<std::string_view> urls) {
  if (!errbuf[0]) return lib().easy_strerror(rc);
  std::string detail = errbuf;
  for (std::string_view url : urls) {
    std::string_view password = passwordOf(url);
    if (password.empty()) continue;
    replaceAll(detail, url, redactURL(url));
    if (detail.find(password) != std::string::npos ||
        detail.find(percentDecode(password)) != std::string::npos) {
      return lib().easy_strerror(rc);
    }
  }
  return detail;
}

/// Sorts a finished transfer's curl result into the kinds callers act on; only the
/// scrubbed detail is ever shown.
Error classify(const std::string& op, CURLcode rc, std::string_view raw, std::string_view detail) {
  switch (rc) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (raw.find("Connection reset by peer") != std::string_view::npos) {
        return opError(op, "connection reset by peer", ErrorKind::kConnReset);
      }
      break;
    case CURLE_PARTIAL_FILE:
      return opCause(op, base::ErrUnexpectedEOF(), ErrorKind::kUnexpectedEOF);
    case CURLE_GOT_NOTHING:
      return opCause(op, base::ErrEOF(), ErrorKind::kEOF);
    default:
      break;
  }
  return opError(op, detail, ErrorKind::kNetwork);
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

/// Without the spaces and tabs around a header field's name or value.
std::string trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// ---- one transfer -------------------------------------------------------------------

class Loop;

/// One request in flight. The loop thread owns the easy handle and the parsing state;
/// the head (status and headers) and the body are handed over under locks.
struct Transfer {
  Transfer(std::string opText, size_t maxBuffered, std::function<void()> wantMore)
      : op(std::move(opText)), body(maxBuffered, std::move(wantMore)) {}
  ~Transfer() {
    if (easy) lib().easy_cleanup(easy);
    lib().slist_free_all(headerList);
    lib().slist_free_all(resolveList);
    if (dialFd >= 0) ::close(dialFd);
  }

  void headerLine(std::string_view line);
  /// Ends the transfer from the loop: err is empty for a clean end.
  void finish(const Error& err);
  /// Ends the transfer from outside (context end); the loop removes it when it wakes.
  void cancel(const Error& err);

  const std::string op;
  std::string url, proxy;    // as handed to curl, for scrubbing its messages
  int dialFd = -1;           // a socket the caller's dial connected, until curl takes it
  std::string resolveEntry;  // keeps curl from resolving a host the dial already reached
  curl_slist* resolveList = nullptr;
  std::string requestBody;
  curl_slist* headerList = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpTimeouts timeouts;
  bool https = false;

  detail::BodyBuffer body;
  std::atomic<bool> abort{false};

  // Loop thread only.
  int parseStatus = 0;
  std::optional<std::string> parseReason;
  std::vector<std::pair<std::string, std::string>> parseFields;
  bool headSeen = false;  // the final header block was seen
  bool tlsDone = false;
  std::optional<Clock::time_point> connectedAt, sentAt;

  // The head, handed to Do.
  std::mutex mu;
  std::condition_variable cv;
  bool headDone = false;
  int status = 0;
  std::optional<std::string> reason;
  HttpHeaders headers;
  Error headErr;
};

void Transfer::headerLine(std::string_view line) {
  if (headSeen) return;  // trailers of a chunked body
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    parseStatus = 0;
    size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      parseStatus = parseStatus * 10 + (line[i] - '0');
    }
    // "HTTP/1.1 200 Fine": the phrase after the code. HTTP/2 and later have none (curl
    // writes "HTTP/2 200 " for them).
    parseReason.reset();
    if (line.starts_with("HTTP/1.")) parseReason = trimOWS(line.substr(i));
    parseFields.clear();
    return;
  }
  if (line.empty()) {
    if (parseStatus >= 100 && parseStatus < 200) {  // an interim answer; the real one follows
      parseStatus = 0;
      parseFields.clear();
      return;
    }
    headSeen = true;
    HttpHeaders h;
    for (auto& [n, v] : parseFields) h.Add(std::move(n), std::move(v));
    std::lock_guard lock(mu);
    if (headErr) return;
    status = parseStatus;
    reason = std::move(parseReason);
    headers = std::move(h);
    headDone = true;
    cv.notify_all();
    return;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !parseFields.empty()) {  // folded continuation
    parseFields.back().second += ' ';
    parseFields.back().second += trimOWS(line);
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  parseFields.emplace_back(trimOWS(line.substr(0, colon)), trimOWS(line.substr(colon + 1)));
}

void Transfer::finish(const Error& err) {
  {
    std::lock_guard lock(mu);
    if (!headDone && !headErr) {
      headErr =
          err ? err : opError(op, "connection closed before the response headers", ErrorKind::kEOF);
    }
    cv.notify_all();
  }
  body.Finish(err);
}

void Transfer::cancel(const Error& err) {
  {
    std::lock_guard lock(mu);
    if (!headDone && !headErr) headErr = err;
    cv.notify_all();
  }
  body.Cancel(err);
  abort = true;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  try {
    static_cast<Transfer*>(p)->headerLine(std::string_view(data, size * n));
    return size * n;
  } catch (...) {
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->abort) return 0;
  try {
    return t->body.Offer(std::string_view(data, size * n)) ? size * n : CURL_WRITEFUNC_PAUSE;
  } catch (...) {
    return 0;
  }
}

// ---- setting up a transfer ----------------------------------------------------------

/// The host (without brackets) and port (the scheme's default when absent) of a URL.
std::expected<std::pair<std::string, int>, Error> hostPort(const std::string& op,
                                                           const std::string& url) {
  CURLU* u = lib().url();
  if (!u) return Fail(opError(op, "out of memory", ErrorKind::kGeneric));
  char* host = nullptr;
  char* port = nullptr;
  CURLUcode rc = lib().url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = lib().url_get(u, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  std::pair<std::string, int> out;
  if (rc == CURLUE_OK) {
    out.first = host;
    out.second = std::atoi(port);
  }
  lib().free(host);
  lib().free(port);
  lib().url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail(
        opError(op, fmt::format("invalid URL: {}", lib().url_strerror(rc)), ErrorKind::kGeneric));
  }
  if (out.first.size() >= 2 && out.first.front() == '[') {
    out.first = out.first.substr(1, out.first.size() - 2);
    if (size_t pct = out.first.find('%'); pct != std::string::npos) out.first.resize(pct);
  }
  return out;
}

/// Checks that the URL parses and names http or https; returns its scheme.
std::expected<std::string, Error> checkURL(const std::string& op, const std::string& url) {
  if (url.find('\0') != std::string::npos) {
    return Fail(opError(op, "invalid URL", ErrorKind::kGeneric));
  }
  CURLU* u = lib().url();
  if (!u) return Fail(opError(op, "out of memory", ErrorKind::kGeneric));
  std::string scheme;
  CURLUcode rc = lib().url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* part = nullptr;
  if (rc == CURLUE_OK) rc = lib().url_get(u, CURLUPART_SCHEME, &part, 0);
  if (part) scheme = part;
  lib().free(part);
  lib().url_cleanup(u);
  if (rc != CURLUE_OK) {
    return Fail(
        opError(op, fmt::format("invalid URL: {}", lib().url_strerror(rc)), ErrorKind::kGeneric));
  }
  if (scheme != "http" && scheme != "https") {
    return Fail(opError(op, fmt::format("unsupported protocol scheme {}", base::GoQuote(scheme)),
                        ErrorKind::kGeneric));
  }
  return scheme;
}

/// The header list curl sends: the request's fields in order, then the removal of the
/// fields curl would add on its own, so the peer sees exactly what the caller set.
std::expected<curl_slist*, Error> headerList(const std::string& op, const HttpHeaders& h) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : h.Fields()) {
    // "Name;" is curl's way of sending a field with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!h.Has(name)) lines.push_back(fmt::format("{}:", name));
  }
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = lib().slist_append(list, line.c_str());
    if (!next) {
      lib().slist_free_all(list);
      return Fail(opError(op, "out of memory", ErrorKind::kGeneric));
    }
    list = next;
  }
  return list;
}

/// Applies options in order and remembers the first failure.
class Setter {
 public:
  explicit Setter(CURL* e) : e_(e) {}
  template <class V>
  Setter& operator()(CURLoption opt, V value) {
    if (rc_ == CURLE_OK) rc_ = lib().easy_setopt(e_, opt, value);
    return *this;
  }
  CURLcode rc() const { return rc_; }

 private:
  CURL* e_;
  CURLcode rc_ = CURLE_OK;
};

void setMethod(Setter& set, Transfer& t, const HttpRequest& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return;
  }
  bool withBody =
      !t.requestBody.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (withBody) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.requestBody.size()));
    set(CURLOPT_POSTFIELDS, t.requestBody.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (method != (withBody ? "POST" : "GET")) set(CURLOPT_CUSTOMREQUEST, method.c_str());
}

void setTransport(Setter& set, const HttpClientOptions& opts, const std::string& proxy) {
  // Proxies come only from the chooser: an explicit value (empty = direct) and an empty
  // exception list keep curl from consulting the environment by itself.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Only http and https, for the request and for any redirect. libcurl has these options
  // from 7.85 on; an older library refuses them, and then every request fails instead of
  // running without the limit.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);
  long verify = opts.verifyTls ? 1L : 0L;
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, opts.verifyTls ? 2L : 0L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, opts.verifyTls ? 2L : 0L);
  const HttpTimeouts& to = opts.timeouts;
  if (to.connect.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(to.connect.count()));
  if (to.keepAlive.count() > 0) {
    long secs = std::max<long>(1, static_cast<long>((to.keepAlive.count() + 999) / 1000));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
  }
}

// Hands curl the socket the caller's dial connected; any further connection is refused.
curl_socket_t openDialed(void* clientp, curlsocktype, struct curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(clientp);
  int fd = t->dialFd;
  t->dialFd = -1;
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

void setDialed(Setter& set, Transfer& t, const std::string& host, int port) {
  set(CURLOPT_OPENSOCKETFUNCTION, openDialed);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  set(CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
  // The address curl would look up is never connected to; a fixed entry spares the lookup.
  if (host.find(':') == std::string::npos) {
    t.resolveEntry = fmt::format("{}:{}:127.0.0.1", host, port);
    t.resolveList = lib().slist_append(nullptr, t.resolveEntry.c_str());
    set(CURLOPT_RESOLVE, t.resolveList);
  }
}

/// Creates and configures t's easy handle; everything curl points into lives in t.
base::Status configure(Transfer& t, const HttpRequest& req, const HttpClientOptions& opts,
                       const std::string& proxy, const std::string& dialHost = "",
                       int dialPort = 0) {
  auto scheme = checkURL(t.op, req.url);
  if (!scheme) return Fail(scheme.error());
  if (auto ok = validate(t.op, req); !ok) return ok;
  auto list = headerList(t.op, req.headers);
  if (!list) return Fail(list.error());
  t.headerList = *list;
  t.https = *scheme == "https";
  t.timeouts = opts.timeouts;
  t.requestBody = req.body;
  t.url = req.url;
  t.proxy = proxy;
  t.easy = lib().easy_init();
  if (!t.easy) return Fail(opError(t.op, "cannot create a transfer", ErrorKind::kGeneric));

  Setter set(t.easy);
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HTTPHEADER, t.headerList);
  // A caller that asks for an encoding itself gets the bytes as sent.
  if (!req.headers.Has("Accept-Encoding")) set(CURLOPT_ACCEPT_ENCODING, "");
  setTransport(set, opts, proxy);
  if (opts.forbidReuse) {
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (!opts.caFile.empty()) set(CURLOPT_CAINFO, opts.caFile.c_str());
  if (t.dialFd >= 0) setDialed(set, t, dialHost, dialPort);
  setMethod(set, t, req);
  if (set.rc() != CURLE_OK) {
    return Fail(opError(t.op, lib().easy_strerror(set.rc()), ErrorKind::kGeneric));
  }
  return {};
}

// ---- the event loop -----------------------------------------------------------------

/// Owns the multi handle and the thread that drives all transfers of one client. Other
/// threads only Submit transfers, set their flags and Wake the loop.
class Loop {
 public:
  Loop() : multi_(Curl() ? lib().multi_init() : nullptr) {
    if (multi_) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Loop() {
    if (!multi_) return;
    thread_.request_stop();
    Wake();
    thread_.join();
    lib().multi_cleanup(multi_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool ok() const { return multi_ != nullptr; }

  void Submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(t));
    }
    Wake();
  }

  void Wake() { lib().multi_wakeup(multi_); }

 private:
  void run(std::stop_token st);
  void step();
  void admit();
  void service();
  void drainMessages();
  /// Fails transfers whose own timers ran out; returns the time until the next one.
  Clock::duration checkTimers();
  void retire(const std::shared_ptr<Transfer>& t, const Error& err);
  void shutdown();

  CURLM* multi_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> pending_;               // guarded by mu_
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // loop thread only
  std::jthread thread_;
};

void Loop::run(std::stop_token st) {
  while (!st.stop_requested()) {
    try {
      step();
    } catch (const std::exception& e) {
      // Nothing here is expected to throw; fail what runs rather than leave it hanging.
      for (auto& [easy, t] : std::unordered_map(active_)) {
        retire(t, opError(t->op, fmt::format("http client: {}", e.what()), ErrorKind::kGeneric));
      }
    }
  }
  shutdown();
}

void Loop::step() {
  admit();
  service();
  int running = 0;
  lib().multi_perform(multi_, &running);
  drainMessages();
  auto wait = std::min<Clock::duration>(checkTimers(), kMaxPollWait);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  lib().multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(ms, 0)), nullptr);
}

void Loop::admit() {
  std::vector<std::shared_ptr<Transfer>> fresh;
  {
    std::lock_guard lock(mu_);
    fresh.swap(pending_);
  }
  for (auto& t : fresh) {
    if (lib().multi_add_handle(multi_, t->easy) != CURLM_OK) {
      t->finish(opError(t->op, "cannot start the transfer", ErrorKind::kGeneric));
      continue;
    }
    active_.emplace(t->easy, std::move(t));
  }
}

void Loop::service() {
  std::vector<std::shared_ptr<Transfer>> aborted;
  for (auto& [easy, t] : active_) {
    if (t->abort) {
      aborted.push_back(t);
    } else if (t->body.TakeResume()) {
      lib().easy_pause(easy, CURLPAUSE_CONT);
    }
  }
  // Readers already hold the reason (closed or canceled); this one is never seen.
  for (auto& t : aborted) retire(t, opError(t->op, "transfer aborted", ErrorKind::kClosed));
}

void Loop::drainMessages() {
  int left = 0;
  while (CURLMsg* m = lib().multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode rc = m->data.result;  // m dies with the removal below
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = it->second;
    retire(t, rc == CURLE_OK
                  ? Error()
                  : classify(t->op, rc, t->errbuf, curlDetail(rc, t->errbuf, {t->url, t->proxy})));
  }
}

Clock::duration Loop::checkTimers() {
  auto now = Clock::now();
  Clock::duration next = kMaxPollWait;
  std::vector<std::pair<std::shared_ptr<Transfer>, const char*>> expired;
  for (auto& [easy, t] : active_) {
    if (t->timeouts.tlsHandshake.count() <= 0 && t->timeouts.responseHeader.count() <= 0) continue;
    // curl's connect time waits for the TLS handshake too; the local port shows the TCP
    // connection as soon as it stands.
    long localPort = 0;
    curl_off_t appConnect = 0, pretransfer = 0, uploaded = 0;
    lib().easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
    lib().easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnect);
    lib().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    lib().easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    auto arm = [&](std::optional<Clock::time_point>& start, std::chrono::milliseconds limit,
                   const char* what) {
      if (!start) start = now;
      auto deadline = *start + limit;
      if (now >= deadline) {
        expired.emplace_back(t, what);
      } else {
        next = std::min<Clock::duration>(next, deadline - now);
      }
    };
    // A reused connection, or one that got as far as sending, has its handshake behind it.
    if (appConnect > 0 || pretransfer > 0) t->tlsDone = true;
    if (t->https && !t->tlsDone && localPort > 0 && t->timeouts.tlsHandshake.count() > 0) {
      arm(t->connectedAt, t->timeouts.tlsHandshake, "TLS handshake timeout");
    }
    bool sent = pretransfer > 0 && uploaded >= static_cast<curl_off_t>(t->requestBody.size());
    if (!t->headSeen && (sent || t->sentAt) && t->timeouts.responseHeader.count() > 0) {
      arm(t->sentAt, t->timeouts.responseHeader, "timeout awaiting response headers");
    }
  }
  for (auto& [t, what] : expired) {
    if (active_.contains(t->easy)) retire(t, opError(t->op, what, ErrorKind::kNetwork));
  }
  return next;
}

void Loop::retire(const std::shared_ptr<Transfer>& t, const Error& err) {
  lib().multi_remove_handle(multi_, t->easy);
  active_.erase(t->easy);
  lib().easy_cleanup(t->easy);
  t->easy = nullptr;
  t->finish(err);
}

void Loop::shutdown() {
  std::vector<std::shared_ptr<Transfer>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(pending_);
  }
  for (auto& t : all) t->finish(opError(t->op, "http client closed", ErrorKind::kClosed));
  for (auto& [easy, t] : std::unordered_map(active_)) {
    retire(t, opError(t->op, "http client closed", ErrorKind::kClosed));
  }
}

// ---- responses and the client -------------------------------------------------------

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<Loop> loop, std::shared_ptr<Transfer> t,
               std::unique_ptr<base::ScopedCallback> onCtxDone, int status,
               std::optional<std::string> reason, HttpHeaders headers)
      : loop_(std::move(loop)),
        t_(std::move(t)),
        onCtxDone_(std::move(onCtxDone)),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  ~CurlResponse() override { Close(); }

  int Status() const override { return status_; }
  std::optional<std::string> Reason() const override { return reason_; }
  const HttpHeaders& Headers() const override { return headers_; }
  std::expected<std::string, Error> ReadLine(size_t maxLine) override {
    return t_->body.ReadLine(maxLine);
  }
  std::expected<std::string, Error> Read(size_t max) override { return t_->body.Read(max); }
  std::expected<std::string, Error> ReadAll(size_t limit) override {
    return t_->body.ReadAll(limit);
  }
  void Close() override {
    t_->body.Close(base::NewError("use of closed network connection", ErrorKind::kClosed));
    if (!t_->abort.exchange(true)) loop_->Wake();
  }

 private:
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Transfer> t_;
  std::unique_ptr<base::ScopedCallback> onCtxDone_;
  int status_;
  std::optional<std::string> reason_;
  HttpHeaders headers_;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<HttpResponse>, Error> Do(const base::Context& ctx,
                                                         const HttpRequest& req) override;

 private:
  std::expected<std::unique_ptr<HttpResponse>, Error> doDialed(const base::Context& ctx,
                                                               const HttpRequest& req,
                                                               const std::string& op);
  std::expected<std::unique_ptr<HttpResponse>, Error> run(const base::Context& ctx,
                                                          std::shared_ptr<Transfer> t);
  /// The context's end as this request's failure, keeping the context's error in the chain.
  static Error ctxError(const std::string& op, const base::Context& ctx) {
    return opCause(op, ctx.Err(), ErrorKind::kGeneric);
  }

  /// The loop, made (with libcurl loaded) by the first request, so a client that never
  /// sends costs neither the library nor a thread.
  const std::shared_ptr<Loop>& loop() {
    std::call_once(loopOnce_, [this] { loop_ = std::make_shared<Loop>(); });
    return loop_;
  }

  const HttpClientOptions options_;
  std::once_flag loopOnce_;
  std::shared_ptr<Loop> loop_;
};

std::expected<std::unique_ptr<HttpResponse>, Error> CurlClient::Do(const base::Context& ctx,
                                                                   const HttpRequest& req) {
  std::string op = opText(req);
  if (!loop()->ok()) {
    auto api = Curl();
    return Fail(opError(op,
                        api ? std::string("cannot start the HTTP client")
                            : "cannot start the HTTP client: " + api.error().message(),
                        ErrorKind::kGeneric));
  }
  if (ctx.Done()) return Fail(ctxError(op, ctx));
  std::string proxy;
  if (options_.dial) return doDialed(ctx, req, op);
  if (options_.proxy) {
    auto chosen = options_.proxy(req);
    if (!chosen) return Fail(opCause(op, chosen.error(), ErrorKind::kGeneric));
    proxy = std::move(*chosen);
  }
  std::weak_ptr<Loop> weakLoop = loop_;
  auto wake = [weakLoop] {
    if (auto loop = weakLoop.lock()) loop->Wake();
  };
  auto t = std::make_shared<Transfer>(op, options_.maxBuffered, wake);
  if (auto ok = configure(*t, req, options_, proxy); !ok) return Fail(ok.error());
  return run(ctx, std::move(t));
}

std::expected<std::unique_ptr<HttpResponse>, Error> CurlClient::doDialed(const base::Context& ctx,
                                                                         const HttpRequest& req,
                                                                         const std::string& op) {
  // The scheme is judged before anything is dialled: a URL curl would refuse (ftp://,
  // gopher:// ...) must not open a connection first.
  if (auto scheme = checkURL(op, req.url); !scheme) return Fail(scheme.error());
  auto target = hostPort(op, req.url);
  if (!target) return Fail(target.error());
  auto fd = options_.dial(ctx, target->first, target->second);
  if (!fd) return Fail(opCause(op, fd.error(), fd.error().kind()));
  std::weak_ptr<Loop> weakLoop = loop_;
  auto wake = [weakLoop] {
    if (auto loop = weakLoop.lock()) loop->Wake();
  };
  auto t = std::make_shared<Transfer>(op, options_.maxBuffered, wake);
  t->dialFd = *fd;
  if (auto ok = configure(*t, req, options_, "", target->first, target->second); !ok) {
    return Fail(ok.error());
  }
  return run(ctx, std::move(t));
}

std::expected<std::unique_ptr<HttpResponse>, Error> CurlClient::run(const base::Context& ctx,
                                                                    std::shared_ptr<Transfer> t) {
  std::weak_ptr<Loop> weakLoop = loop_;
  auto wake = [weakLoop] {
    if (auto loop = weakLoop.lock()) loop->Wake();
  };

  auto onCtxDone = std::make_unique<base::ScopedCallback>(ctx, [t, ctx, wake] {
    t->cancel(ctxError(t->op, ctx));
    wake();
  });
  loop_->Submit(t);
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headDone || t->headErr; });
  if (!t->headDone) return Fail(t->headErr);
  int status = t->status;
  std::optional<std::string> reason = t->reason;
  HttpHeaders headers = t->headers;
  lock.unlock();
  return std::make_unique<CurlResponse>(loop_, std::move(t), std::move(onCtxDone), status,
                                        std::move(reason), std::move(headers));
}

}  // namespace

std::shared_ptr<HttpClient> NewCurlClient(HttpClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace tarnwick::platform
