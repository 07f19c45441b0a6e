// One running language server: the child process started in the workspace root, the
// initialize handshake, whole-text synchronisation of the files that queries touch, the
// diagnostics the server pushes, the few requests a server sends its client, retries while
// the server is still indexing, and the shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lsp/conn.h"
#include "lsp/position.h"
#include "proc/proc.h"

namespace tarnwick::lsp {

/// The time limits of a client; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds initialize{30'000};
  std::chrono::milliseconds request{30'000};  // each request after the handshake
  std::chrono::milliseconds shutdown{2'000};
  std::chrono::milliseconds retryWait{400};
  int tries = 6;
  std::chrono::milliseconds diagPoll{40};
};

/// The largest file sent to a server as one document.
inline constexpr int64_t kMaxDocumentBytes = 64 << 20;

/// A started, initialised server. Thread-safe: several queries may use it at once.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Starts exe with args in root, its environment the program's with env laid over it,
  /// bound to ctx (when ctx ends the server is killed), and runs the handshake. name is
  /// what errors call the server (empty: the file name of exe).
  static std::expected<std::shared_ptr<Client>, base::Error> start(
      const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, std::string langID, std::string root,
      ClientTimings timings = {}, std::string name = {});

  /// Sends the file to the server unless it holds the current content (same size and
  /// modification time): didOpen the first time, then didChange with the whole text.
  base::Status ensureSynced(const std::string& uri, const std::string& path);
  /// The last version sent for uri; 0 when it was never sent.
  int64_t docVersion(const std::string& uri) const;
  /// The diagnostics of uri once they answer at least minVersion, or whatever is stored
  /// when limit passes or ctx ends.
  std::vector<Diagnostic> waitDiagnostics(const base::Context& ctx, const std::string& uri,
                                          int64_t minVersion, std::chrono::milliseconds limit);
  /// A request, sent again while the server answers "content modified"; each attempt
  /// waits at most the request limit for its answer.
  std::expected<std::string, base::Error> callRetry(const base::Context& ctx,
                                                    std::string_view method,
                                                    const std::string& params);
  std::expected<std::string, base::Error> query(const base::Context& ctx, std::string_view method,
                                                const std::string& uri, Position pos);
  std::expected<std::string, base::Error> references(const base::Context& ctx,
                                                     const std::string& uri, Position pos);
  /// The position encoding the server chose ("utf-16" unless it named another).
  const std::string& posEnc() const { return posEnc_; }
  /// Shuts the server down: "shutdown", "exit" and the server's own exit (within one
  /// bound), then kill what is left and wait. Idempotent.
  void close();

 private:
  Client() = default;
  base::Status initialize(const base::Context& ctx);
  // One request whose answer is awaited at most limit: past it the error names the server
  // and the method (ctx's own end is returned as it is).
  std::expected<std::string, base::Error> callWithin(const base::Context& ctx,
                                                     std::string_view method,
                                                     const std::optional<std::string>& params,
                                                     std::chrono::milliseconds limit);
  void handleNotify(const std::string& method, const std::string& params);
  void handleRequest(int64_t id, const std::string& method, const std::string& params);

  struct DocState {
    int64_t version = 0;
    int64_t size = 0;
    int64_t modNanos = 0;
  };
  struct Killer;

  proc::Cmd cmd_;
  proc::Job job_;
  std::shared_ptr<Killer> killer_;
  std::unique_ptr<base::ScopedCallback> bound_;
  std::unique_ptr<Conn> conn_;
  std::string root_;
  std::string name_;
  std::string langID_;
  std::string posEnc_ = "utf-16";
  ClientTimings timings_;
  mutable std::mutex mu_;
  std::map<std::string, DocState> docs_;
  std::map<std::string, std::vector<Diagnostic>> diags_;
  std::map<std::string, int64_t> diagVer_;
  std::once_flag closeOnce_;
};

}  // namespace tarnwick::lsp
