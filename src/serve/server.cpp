#include "serve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "control/controller.h"
#include "httpd/server.h"
#include "serve/page.h"
#include "serve/respond.h"
#include "serve/sessions.h"

namespace tarnwick::serve {

std::vector<Route> controlRoutes();  // routes.cpp

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReadHeaderTimeout{10};
constexpr std::chrono::seconds kIdleTimeout{120};
constexpr std::chrono::seconds kShutdownLimit{10};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::AsciiLower(a) == base::AsciiLower(b);
}

bool isIPv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool isIPv6(std::string_view s) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

}  // namespace

std::optional<std::pair<std::string, int>> splitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return std::nullopt;
  return std::pair(std::string(host), p);
}

bool isLoopbackHost(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

bool hostAllowed(std::string_view hostHeader, int port, bool loopbackOnly) {
  std::string_view name = hostHeader;
  std::string_view portText;
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    portText = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    portText = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (portText.empty()) {
    if (port != 80) return false;
  } else if (portText != ":" + std::to_string(port)) {
    return false;
  }
  if (equalFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]") return true;
  if (loopbackOnly) return false;
  if (name.starts_with('[')) return isIPv6(name.substr(1, name.size() - 2));
  return isIPv4(name);
}

bool originAllowed(const httpd::Request& req) {
  if (!req.has_header("Origin")) return true;
  return equalFold(req.header("Origin"), "http://" + req.header("Host"));
}

bool jsonContentType(const httpd::Request& req) {
  const std::string value = req.header("Content-Type");
  std::string_view ct = value;
  if (const size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  return base::TrimSpace(ct) == "application/json";
}

// The authority of a request target that is not origin-form ("http://host:port/x" gives
// "host:port", a CONNECT target is one whole); nothing for "/x" and "*".
std::optional<std::string_view> targetAuthority(std::string_view target) {
  if (target.empty() || target.starts_with('/') || target == "*") return std::nullopt;
  if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    target = target.substr(scheme + 3);
    target = target.substr(0, target.find_first_of("/?#"));
  }
  return target;
}

struct Server::Listener {
  std::unique_ptr<httpd::Server> http;
};

const base::Error& Server::ErrServerClosed() {
  static const base::Error err = base::NewError("http: Server closed");
  return err;
}

Server::Server(std::shared_ptr<control::Controller> ctrl, std::shared_ptr<Broadcaster> bc,
               ServerOptions opts)
    : ctrl_(std::move(ctrl)), modelRef_(opts.modelRef), bc_(std::move(bc)), opts_(std::move(opts)) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  serveCtx_ = ctx;
  cancelServe_ = cancel;
  routes_ = controlRoutes();
}

Server::~Server() {
  closing_ = true;
  if (cancelServe_) cancelServe_();
  if (listener_ && listener_->http) listener_->http->Shutdown(std::chrono::milliseconds(0));
}

std::shared_ptr<control::Controller> Server::ctl() const {
  std::shared_lock lock(mu_);
  return ctrl_;
}

std::string Server::modelRef() const {
  std::shared_lock lock(mu_);
  return modelRef_;
}

std::shared_ptr<control::Controller> Server::installLocked(
    std::shared_ptr<control::Controller> next, std::string ref) {
  modelRef_ = std::move(ref);
  std::swap(ctrl_, next);
  return next;
}

void Server::addRoutes(std::vector<Route> rows) {
  for (Route& r : rows) routes_.push_back(std::move(r));
}

const Route* Server::findRoute(std::string_view method, std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

// The guards and the router without the body: answers everything that needs no body and
// returns the POST route to run once the body is read (nullptr: answered).
const Route* Server::preRoute(const httpd::Request& req, httpd::Response& res,
                              const base::Context& ctx) {
  // Against DNS rebinding and cross-site requests: only the loopback names (or, on a
  // non-loopback listener, IP literals) with our own port, and an Origin of that host.
  // An absolute-form target names the host too, and is held to the same rule.
  const auto authority = targetAuthority(req.target);
  if (!req.has_header("Host") ||
      !hostAllowed(req.header("Host"), port_.load(), loopbackOnly_.load()) ||
      (authority && !hostAllowed(*authority, port_.load(), loopbackOnly_.load())) ||
      !originAllowed(req)) {
    writeError(res, 403, "forbidden");
    return nullptr;
  }
  if (req.method == "POST" && !jsonContentType(req)) {
    writeError(res, 415, "Content-Type must be application/json");
    return nullptr;
  }
  const bool get = req.method == "GET" || req.method == "HEAD";
  const Route* r = findRoute(get ? "GET" : req.method, req.path);
  if (r && !get) return r;
  if (r) {
    r->handler(*this, req, res, ctx);
  } else if (get) {
    for (auto& [name, value] : pageHeaders()) res.setHeader(name, value);
    res.setContent(pageFor(pageLanguage()), "text/html; charset=utf-8");
  } else {
    writeError(res, 405, "Method Not Allowed");
  }
  return nullptr;
}

base::Context Server::requestContext(const httpd::Request& req, base::CancelFunc& cancel,
                                     uint64_t& link) const {
  auto [ctx, stop] = base::WithCancel(serveCtx_);
  cancel = stop;
  link = req.ctx.OnDone([stop] { stop(); });
  return ctx;
}

namespace {

// A handler's context for one request: ends with the server, or when the request's peer
// goes, so a closed browser stops the work it asked for.
struct RequestScope {
  RequestScope(const Server& s, const httpd::Request& req) : req_(req) {
    ctx = s.requestContext(req, cancel_, link_);
  }
  ~RequestScope() {
    if (link_) req_.ctx.RemoveOnDone(link_);
    cancel_();
  }
  base::Context ctx;

 private:
  const httpd::Request& req_;
  base::CancelFunc cancel_;
  uint64_t link_ = 0;
};

}  // namespace

void Server::handle(const httpd::Request& req, httpd::Response& res) {
  RequestScope scope(*this, req);
  const Route* r = preRoute(req, res, scope.ctx);
  if (r) r->handler(*this, req, res, scope.ctx);
}

namespace {

void logRequest(const httpd::Request& req, const httpd::Response& res) {
  const auto took = Clock::now() - req.started;
  base::log::Info("serve: request",
                  {{"method", req.method},
                   {"path", req.path},
                   {"status", std::to_string(res.status)},
                   {"duration", base::GoDuration(took)}});
}

// Go's net error text for a failed listen, with the system's message in Go's lower case
// ("bind: address already in use").
base::Error listenError(std::string_view addr, std::string_view op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return base::NewError("listen tcp " + std::string(addr) + ": " + std::string(op) + ": " + text);
}

// The time left until deadline, never negative.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Cancels the current controller's turn as POST /cancel does; whether one was running.
bool cancelTurn(const Server& s) {
  auto c = s.ctl();
  if (!c || !c->Running()) return false;
  c->Cancel();
  return true;
}

// Waits until the deadline for the cancelled turn to end (its end saves the log with the
// prompt and every tool result it has), then saves once more, so that a turn that did not
// end in time still leaves what it had. A turn a late request started is cancelled too.
void finishTurn(const Server& s, Clock::time_point deadline) {
  while (cancelTurn(s) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto c = s.ctl();
  if (!c) return;
  if (c->Running()) base::log::Warn("serve: turn still running at shutdown");
  if (auto saved = c->Snapshot(); !saved) {
    base::log::Warn("serve: save at shutdown", {base::log::Err(saved.error())});
  }
}

}  // namespace

base::Status Server::RunGraceful(const base::Context& ctx, std::string_view addr,
                                 std::function<void(const std::string&)> onListening) {
  if (auto c = ctl()) c->EnableInteractiveApproval();
  auto hp = splitHostPort(addr);
  if (!hp) return base::Fail(base::NewError("listen tcp " + std::string(addr) + ": address " +
                                            std::string(addr) + ": missing port in address"));
  auto [host, port] = *hp;
  loopbackOnly_ = !host.empty() && isLoopbackHost(host);

  httpd::Options ho;
  ho.maxBody = opts_.maxBody;
  ho.workers = opts_.workers;
  ho.maxConnections = opts_.maxConnections;
  ho.readTimeout = kReadHeaderTimeout;
  ho.idleTimeout = kIdleTimeout;
  ho.writeTimeout = kIdleTimeout;
  // The guards and the GET routes answer from the head; POST routes run once the body
  // is read within its bound.
  ho.early = [this](const httpd::Request& req, httpd::Response& res) {
    RequestScope scope(*this, req);
    return preRoute(req, res, scope.ctx) == nullptr;
  };
  ho.logger = logRequest;
  listener_ = std::make_unique<Listener>();
  listener_->http = std::make_unique<httpd::Server>(
      std::move(ho), [this](const httpd::Request& req, httpd::Response& res) {
        RequestScope scope(*this, req);
        if (const Route* r = findRoute(req.method, req.path)) r->handler(*this, req, res, scope.ctx);
      });
  httpd::Server& http = *listener_->http;
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  auto bound = http.Bind(bindHost, port);
  if (!bound) {
    listener_.reset();
    return base::Fail(listenError(addr, bound.error().op, bound.error().err));
  }
  port_ = *bound;
  const std::string listening = bindHost.find(':') != std::string::npos
                                    ? "[" + bindHost + "]:" + std::to_string(*bound)
                                    : bindHost + ":" + std::to_string(*bound);
  base::log::Info("serve: listening", {{"addr", listening}});
  if (onListening) onListening(listening);

  if (!http.ServeUntil(ctx)) {
    http.Shutdown(std::chrono::milliseconds(0));
    return base::Fail(base::NewError("serve: listener stopped"));
  }
  base::log::Info("serve: shutting down gracefully");
  const auto deadline = Clock::now() + kShutdownLimit;
  closing_ = true;
  cancelServe_();
  // A running turn is cancelled first, so it winds down while the connections close.
  const bool turnRan = cancelTurn(*this);
  // Idle connections are closed now; a request in progress finishes (event streams see
  // the closing flag) and its connection then ends.
  if (!http.Shutdown(remaining(deadline))) {
    base::log::Warn("serve: graceful shutdown failed",
                    {base::log::Err(base::ErrDeadlineExceeded())});
  }
  if (turnRan || cancelTurn(*this)) finishTurn(*this, deadline);
  return base::Fail(ErrServerClosed());
}

std::shared_ptr<Server> New(std::shared_ptr<control::Controller> ctrl,
                            std::shared_ptr<Broadcaster> bc, ServerOptions opts) {
  auto s = std::make_shared<Server>(std::move(ctrl), std::move(bc), std::move(opts));
  addSessionRoutes(*s);
  return s;
}

}  // namespace tarnwick::serve
