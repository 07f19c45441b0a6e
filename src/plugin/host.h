// The MCP host: every live MCP connection of one session, what the servers offer beyond
// tools (prompts and resources), and a record of every server that failed to connect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "plugin/client.h"
#include "plugin/server_entry.h"
#include "tool/tool.h"

namespace tarnwick::plugin {

/// A server that failed to start or connect, as shown to the user.
struct Failure {
  std::string Name;
  std::string Transport;  ///< the server record's transport word
  std::string Error;      ///< summarizeFailureError of the failure
};

/// How Start works.
struct StartPolicy {
  std::chrono::nanoseconds PerPluginTimeout{0};  ///< 0 or less: no limit
  int Concurrency = 0;  ///< below 1 or above the number of servers: all at once
  bool AbortOnError = false;
};

/// How long the handshakes a host makes after its start may take: Add's (with its tool
/// listing), and a background fetch's second connection with everything said over it.
struct HostLimits {
  std::chrono::nanoseconds Add{std::chrono::seconds(5)};
  std::chrono::nanoseconds Auxiliary{kAuxiliaryTimeout};
};

/// One row of the status of a connected server.
struct ServerStatus {
  std::string Name;
  std::string Transport;
  int Tools = 0;  ///< tools listed at connect
  int Prompts = 0;
  int Resources = 0;
  std::vector<ToolInfo> ToolList;  ///< sorted by raw name
};

/// Counts tasks in flight; Wait returns once the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Host;

/// What Start returns: the host (none after an abort), the agent tools of all connected
/// servers (in Spec order, each server's sorted by exposed name) and, with AbortOnError,
/// the first failure in Spec order.
struct StartResult {
  std::shared_ptr<Host> host;
  std::vector<std::shared_ptr<tool::Tool>> tools;
  base::Error err;
};

/// The session's MCP connections. Held by shared pointer: every task the host starts owns a
/// share of it, so none outlives what it touches. Thread-safe; no server call and no
/// transport close ever happens under its lock.
class Host : public std::enable_shared_from_this<Host> {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// Replaces the bounds of later Adds and fetches (a slow machine may want longer ones).
  void SetLimits(const HostLimits& limits);

  /// Starts background fetches of each server's prompts and resources on second
  /// connections and returns at once. Each list, when it arrives, is appended and, with a
  /// sink, reported as a Kind 15 event.
  void StartPhaseB(const base::Context& ctx, std::shared_ptr<event::Sink> sink);

  /// Ends lazy starts, background fetches and every connection, then waits for the
  /// background writers. Later calls return at once.
  void Close();

  /// Connects one more server: ctx is the connection's lifetime, and the handshake and
  /// tool listing must finish within 5 seconds (HostLimits::Add) of the call. The caller registers
  /// the returned tools (sorted by exposed name); failures are not recorded here.
  std::expected<std::vector<std::shared_ptr<tool::Tool>>, base::Error> Add(const base::Context& ctx,
                                                                           Spec spec);

  /// Disconnects a server: its tool prefix and true, or "" and false for an unknown name.
  /// The caller removes the tools under the prefix from its registry.
  std::pair<std::string, bool> Remove(std::string_view name);

  std::vector<ServerStatus> Servers() const;
  std::vector<std::string> ServerNames() const;
  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  std::expected<std::string, base::Error> ReadResource(const base::Context& ctx,
                                                       std::string_view server,
                                                       std::string_view uri);
  std::vector<Failure> Failures() const;
  /// Records (or replaces in place) the failure of the record's server.
  void RecordFailure(const base::Error& err, const Spec& spec);
  void ClearFailure(std::string_view name);

  /// Lazy-start bookkeeping: a cancel function that Close calls (at once when closed), and
  /// a count of background starts that Close waits for. beginDeferredSpawn refuses once
  /// closed; every true is matched by one endDeferredSpawn.
  void registerDeferredCancel(base::CancelFunc cancel);
  bool beginDeferredSpawn();
  void endDeferredSpawn();

  /// Whether a connected server has exactly that name.
  bool has(std::string_view name) const;

 private:
  friend StartResult Start(const base::Context&, const std::vector<Spec>&, const StartPolicy&);
  enum class Surface { kPrompts, kResources };

  /// Lets a kept connection report its losses to the failure list and reconnect under
  /// lifetime on its next call.
  void superviseClient(const std::shared_ptr<Client>& client, const base::Context& lifetime);
  bool hasLocked(std::string_view name) const;
  bool closing() const;
  bool connectedLocked(const std::shared_ptr<Client>& c) const;
  /// Starts one fetch task of prompts or resources, tracked so Close can end it.
  void spawnFetch(const base::Context& ctx, std::shared_ptr<Client> client,
                  std::shared_ptr<event::Sink> sink, Surface what);
  void fetch(const base::Context& ctx, const std::shared_ptr<Client>& client,
             const std::shared_ptr<event::Sink>& sink, Surface what);
  /// One background writer of a start's duration and, after a success, its schema cache.
  void spawnStartupWriter(const Spec& spec, std::chrono::nanoseconds elapsed,
                          const std::shared_ptr<Client>& client,
                          const std::vector<std::shared_ptr<tool::Tool>>& tools);

  mutable std::shared_mutex mu_;
  HostLimits limits_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<Prompt> prompts_;
  std::vector<Resource> resources_;
  std::vector<Failure> failures_;
  bool closed_ = false;
  std::vector<base::CancelFunc> deferredCancels_;
  std::set<std::string, std::less<>> reserved_;  ///< names with an Add in its handshake
  uint64_t nextFetch_ = 0;
  std::map<uint64_t, base::CancelFunc> fetchCancels_;

  WaitGroup deferredWG_;
  WaitGroup fetchWG_;
  WaitGroup bgWrites_;
};

/// An empty host: no servers, nothing recorded, not closed.
std::shared_ptr<Host> NewHost();

/// Starts the servers concurrently under policy; ctx is the lifetime of every connection.
StartResult Start(const base::Context& ctx, const std::vector<Spec>& specs,
                  const StartPolicy& policy);

/// Start with 5 seconds per server, 8 at a time, failures recorded rather than fatal.
StartResult StartAvailable(const base::Context& ctx, const std::vector<Spec>& specs);

}  // namespace tarnwick::plugin
