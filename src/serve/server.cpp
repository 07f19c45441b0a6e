#include "serve/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "control/controller.h"
#include "serve/page.h"
#include "serve/respond.h"
#include "serve/sessions.h"
#include "serve/sessions.h"

namespace tarnwick::serve {

std::vector<Route> controlRoutes();  // routes.cpp

namespace {

using Clock = std::chrono::steady_clock;

// The request log needs the start of the request it logs; the library answers one request
// at a time per worker thread, so the start lives beside the thread.
thread_local Clock::time_point requestStart;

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

bool originAllowed(const httplib::Request& req) {
  if (!req.has_header("Origin")) return true;
  return equalFold(req.get_header_value("Origin"), "http://" + req.get_header_value("Host"));
}

bool jsonContentType(const httplib::Request& req) {
  const std::string value = req.get_header_value("Content-Type");
  std::string_view ct = value;
  if (const size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  return base::TrimSpace(ct) == "application/json";
}

struct Server::Listener {
  httplib::Server http;
  std::thread thread;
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
  if (listener_) {
    listener_->http.stop();
    if (listener_->thread.joinable()) listener_->thread.join();
  }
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
// returns the POST route to run once the library has read the body (nullptr: answered).
const Route* Server::preRoute(const httplib::Request& req, httplib::Response& res) {
  // Against DNS rebinding and cross-site requests: only the loopback names (or, on a
  // non-loopback listener, IP literals) with our own port, and an Origin of that host.
  if (!req.has_header("Host") ||
      !hostAllowed(req.get_header_value("Host"), port_.load(), loopbackOnly_.load()) ||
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
    r->handler(*this, req, res, serveCtx_);
  } else if (get) {
    for (auto& [name, value] : pageHeaders()) res.set_header(name, value);
    res.set_content(pageFor(pageLanguage()), "text/html; charset=utf-8");
  } else {
    writeError(res, 405, "Method Not Allowed");
  }
  return nullptr;
}

void Server::handle(const httplib::Request& req, httplib::Response& res) {
  const Route* r = preRoute(req, res);
  if (r) r->handler(*this, req, res, serveCtx_);
}

namespace {

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

void logRequest(const httplib::Request& req, const httplib::Response& res) {
  const auto took = Clock::now() - requestStart;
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

}  // namespace

// Shuts down every accepted connection of this listener that has no request in progress,
// so idle keep-alive connections do not hold shutdown for their idle time.
void Server::kickIdleConnections() {
  std::multiset<int> active;
  {
    std::lock_guard lock(activeMu_);
    active = activePeers_;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (portOf(local) != port_.load()) continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (active.contains(portOf(peer))) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
}

base::Status Server::RunGraceful(const base::Context& ctx, std::string_view addr,
                                 std::function<void(const std::string&)> onListening) {
  if (auto c = ctl()) c->EnableInteractiveApproval();
  auto hp = splitHostPort(addr);
  if (!hp) return base::Fail(base::NewError("listen tcp " + std::string(addr) + ": address " +
                                            std::string(addr) + ": missing port in address"));
  auto [host, port] = *hp;
  loopbackOnly_ = !host.empty() && isLoopbackHost(host);

  listener_ = std::make_unique<Listener>();
  httplib::Server& http = listener_->http;
  const size_t workers = opts_.workers;
  http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  http.set_read_timeout(kReadHeaderTimeout);
  http.set_keep_alive_timeout(kIdleTimeout.count());
  http.set_write_timeout(kIdleTimeout);
  http.set_payload_max_length(opts_.maxBody);
  http.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second server bind a
  // port already in use; address reuse alone only skips the TIME_WAIT wait, as Go does.
  http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    requestStart = Clock::now();
    {
      std::lock_guard lock(activeMu_);
      activePeers_.insert(req.remote_port);
    }
    return preRoute(req, res) ? httplib::Server::HandlerResponse::Unhandled
                              : httplib::Server::HandlerResponse::Handled;
  });
  // POST routes run here, after the library read the body within its bound.
  http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (const Route* r = findRoute("POST", req.path)) r->handler(*this, req, res, serveCtx_);
  });
  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    {
      std::lock_guard lock(activeMu_);
      if (auto it = activePeers_.find(req.remote_port); it != activePeers_.end()) {
        activePeers_.erase(it);
      }
    }
    logRequest(req, res);
  });

  errno = 0;
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  const int bound = port == 0 ? http.bind_to_any_port(bindHost) : port;
  if (bound < 0 || (port != 0 && !http.bind_to_port(bindHost, port))) {
    const int err = errno ? errno : EADDRNOTAVAIL;
    listener_.reset();
    return base::Fail(listenError(addr, "bind", err));
  }
  port_ = bound;
  const std::string listening = bindHost.find(':') != std::string::npos
                                    ? "[" + bindHost + "]:" + std::to_string(bound)
                                    : bindHost + ":" + std::to_string(bound);
  base::log::Info("serve: listening", {{"addr", listening}});
  if (onListening) onListening(listening);

  // One wake-up for both ends: ctx ending and the listener returning on its own.
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool ctxDone = false;
    bool listenDone = false;
  };
  auto wake = std::make_shared<Wake>();
  listener_->thread = std::thread([&http, wake] {
    try {
      http.listen_after_bind();
    } catch (...) {
    }
    std::lock_guard lock(wake->mu);
    wake->listenDone = true;
    wake->cv.notify_all();
  });
  {
    base::ScopedCallback onDone(ctx, [wake] {
      std::lock_guard lock(wake->mu);
      wake->ctxDone = true;
      wake->cv.notify_all();
    });
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->ctxDone || wake->listenDone; });
    if (!wake->ctxDone) {
      lock.unlock();
      listener_->thread.join();
      return base::Fail(base::NewError("serve: listener stopped"));
    }
  }
  base::log::Info("serve: shutting down gracefully");
  closing_ = true;
  cancelServe_();
  http.stop();
  // Idle connections are closed now; a request in progress finishes (event streams see
  // the closing flag) and its connection then ends, as the listener is gone. A connection
  // that was between requests when looked at is caught at the next look.
  const auto limit = Clock::now() + kShutdownLimit;
  bool finished = false;
  while (!finished && Clock::now() < limit) {
    // A stop that came before the listener started running does nothing; ask again.
    http.stop();
    kickIdleConnections();
    std::unique_lock lock(wake->mu);
    finished = wake->cv.wait_until(lock, std::min(limit, Clock::now() + std::chrono::seconds(1)),
                                   [&] { return wake->listenDone; });
  }
  if (!finished) {
    base::log::Warn("serve: graceful shutdown failed",
                    {base::log::Err(base::ErrDeadlineExceeded())});
  }
  listener_->thread.join();
  return base::Fail(ErrServerClosed());
}

std::shared_ptr<Server> New(std::shared_ptr<control::Controller> ctrl,
                            std::shared_ptr<Broadcaster> bc, ServerOptions opts) {
  auto s = std::make_shared<Server>(std::move(ctrl), std::move(bc), std::move(opts));
  addSessionRoutes(*s);
  return s;
}

}  // namespace tarnwick::serve
