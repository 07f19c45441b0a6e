// The serve mode's HTTP server: one controller behind JSON routes and the event stream,
// on loopback by default. The HTTP server hands every request to one handler, so the
// exact-path router, the request log, the Host/Origin guard and the content-type guard
// decide every answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "serve/broadcaster.h"

namespace tarnwick::httpd {
struct Request;
struct Response;
}  // namespace tarnwick::httpd

namespace tarnwick::control {
class Controller;
}
namespace tarnwick::provider {
class Provider;
}

namespace tarnwick::serve {

class Server;
class titleCache;  // session titles kept beside the logs (titles.h)

/// Settings of a server; the defaults are the program's.
struct ServerOptions {
  /// The model reference the first controller was built with ("" for default_model).
  std::string modelRef;
  /// Event stream periods; tests shorten them.
  StreamOptions stream;
  /// Largest request body read; a larger one is refused with 413.
  size_t maxBody = size_t{8} << 20;
  /// Threads that run handlers; idle connections and event streams hold none.
  size_t workers = 8;
  /// Open connections at most; 0: derived from the descriptor limit.
  size_t maxConnections = 0;
};

/// One route's handler: the request, the response to fill, the request's context (ended
/// when the server shuts down or the request's peer closes its connection).
using RouteHandler =
    std::function<void(Server&, const httpd::Request&, httpd::Response&, const base::Context&)>;

/// A row of the route table: exact method and path.
struct Route {
  std::string method;
  std::string path;
  RouteHandler handler;
};

/// Owns the current controller (replaced whole by a model or effort switch), the
/// broadcaster every controller emits into, and the HTTP listener. Handlers run on the
/// listener's handler threads; mu_ guards ctrl_ and modelRef_ only: handlers read the
/// controller under the shared side and call it without the lock, switches hold the
/// exclusive side through the whole replacement.
class Server {
 public:
  Server(std::shared_ptr<control::Controller> ctrl, std::shared_ptr<Broadcaster> bc,
         ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The current controller, read under the shared lock. Handlers call it at each use.
  std::shared_ptr<control::Controller> ctl() const;
  /// The model reference the current controller was built with.
  std::string modelRef() const;
  Broadcaster& broadcaster() const { return *bc_; }
  const std::shared_ptr<Broadcaster>& broadcasterPtr() const { return bc_; }
  /// Set once shutdown begins; event streams end when they see it.
  bool closing() const { return closing_.load(); }
  const std::atomic<bool>* closingFlag() const { return &closing_; }
  const ServerOptions& options() const { return opts_; }

  /// Installs a new controller and its reference; the caller holds the exclusive lock
  /// (see lockExclusive) and closes the old one afterwards. Returns the old one.
  std::shared_ptr<control::Controller> installLocked(std::shared_ptr<control::Controller> next,
                                                     std::string ref);
  /// The controller as seen by a holder of the exclusive lock.
  const std::shared_ptr<control::Controller>& ctlLocked() const { return ctrl_; }
  std::unique_lock<std::shared_mutex> lockExclusive() const {
    return std::unique_lock(mu_);
  }
  std::shared_lock<std::shared_mutex> lockShared() const { return std::shared_lock(mu_); }

  /// The title provider and cache of the session routes (set up by the session code).
  std::shared_ptr<provider::Provider> titleProv_;
  std::shared_ptr<titleCache> titles_;

  /// Model and effort switching (switching.cpp): the trimmed "/model X" and "/effort X"
  /// lines of POST /submit.
  base::Status switchModel(const base::Context& ctx, std::string_view ref);
  base::Status switchEffort(const base::Context& ctx, std::string_view level);

  /// The route table, in match order; addRoutes appends rows (the session routes).
  const std::vector<Route>& routes() const { return routes_; }
  void addRoutes(std::vector<Route> rows);

  /// Answers one request as the listener does: log, Host/Origin guard, content-type
  /// guard, router. The handler's context ends when the server shuts down or req.ctx ends.
  void handle(const httpd::Request& req, httpd::Response& res);
  /// A context that ends with the server or with req.ctx; cancel and the link (to remove
  /// from req.ctx) are the caller's to release.
  base::Context requestContext(const httpd::Request& req, base::CancelFunc& cancel,
                               uint64_t& link) const;

  /// Switches the controller to interactive approval, listens on addr ("host:port") and
  /// serves until ctx ends; then shuts down within 10 s and returns the closed-server
  /// error. A listen failure is returned at once. onListening, when set, gets the bound
  /// "host:port" before serving starts.
  base::Status RunGraceful(const base::Context& ctx, std::string_view addr,
                           std::function<void(const std::string&)> onListening = {});

  /// The closed-server error RunGraceful returns after a shutdown.
  static const base::Error& ErrServerClosed();

 private:
  struct Listener;
  const Route* findRoute(std::string_view method, std::string_view path) const;
  const Route* preRoute(const httpd::Request& req, httpd::Response& res, const base::Context& ctx);

  mutable std::shared_mutex mu_;
  std::shared_ptr<control::Controller> ctrl_;  // mu_
  std::string modelRef_;                       // mu_
  std::shared_ptr<Broadcaster> bc_;
  ServerOptions opts_;
  std::vector<Route> routes_;  // fixed before serving starts
  std::atomic<bool> closing_{false};
  base::Context serveCtx_;  // ends when shutdown begins
  base::CancelFunc cancelServe_;
  std::unique_ptr<Listener> listener_;
  // The listening port and whether the address is loopback, for the Host guard.
  std::atomic<int> port_{0};
  std::atomic<bool> loopbackOnly_{true};

  friend struct ServerPeer;
};

/// "host:port" split as Go's net.SplitHostPort does ("[::1]:80" gives "::1").
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view addr);
/// localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);
/// Whether a Host header names this server: localhost, 127.0.0.1 or [::1] with port
/// (names without regard to case), or with a non-loopback listener any IP literal.
bool hostAllowed(std::string_view hostHeader, int port, bool loopbackOnly);

/// New of the serve mode: a server for the controller and the broadcaster.
std::shared_ptr<Server> New(std::shared_ptr<control::Controller> ctrl,
                            std::shared_ptr<Broadcaster> bc, ServerOptions opts = {});

}  // namespace tarnwick::serve
