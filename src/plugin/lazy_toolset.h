// Lazy and background MCP tool sets: tools that stand in for a server that has not been
// started, built from its schema cache entry (or one connect tool without an entry). The
// first call starts the server (lazy tier) or a background task does at once (background
// tier); once it is up, its live tools take the stand-ins' places in the registry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/cache.h"
#include "plugin/host.h"
#include "plugin/server_entry.h"
#include "tool/tool.h"

namespace tarnwick::plugin {

/// The start state of one server behind a tool set.
enum class spawnState : int { kIdle = 0, kSpawning = 1, kReady = 2, kFailed = 3 };

/// The start state shared by every stand-in tool of one server. Starts run under ctx, never
/// under a calling turn's context; the host cancels ctx when it closes. Starts made here
/// never write the schema cache or the start-up statistics (Host::Add does neither).
/// The registry is held weakly: it holds the stand-ins, which hold this.
struct lazySpawn : std::enable_shared_from_this<lazySpawn> {
  Spec spec;
  std::shared_ptr<Host> host;
  std::weak_ptr<tool::Registry> reg;
  base::Context ctx;

  std::mutex mu;  ///< guards everything below
  spawnState state = spawnState::kIdle;
  std::map<std::string, std::shared_ptr<tool::Tool>, std::less<>> real;  ///< live tools by name
  base::Error spawnErr;
  bool swapped = false;
  std::string removePrefix;  ///< set only for a tool set built without a cache entry

  /// Starts the server on a background task when still idle; a closed host fails it.
  void kick();
  /// The body of a background start: Add, then record the outcome and swap.
  void run();
  /// Puts the live tools into the registry once the server is ready. Call with mu held.
  void trySwap();

  /// Records a successful start: live tools by name, ready, swapped in. Call with mu held.
  void becomeReady(std::vector<std::shared_ptr<tool::Tool>> tools);
  /// Records a failed start and reports it to the host. Call with mu held.
  void becomeFailed(base::Error err);
  /// Counts a background start with the host and runs it on a task of its own; false (and
  /// nothing started) when the host is closed. Call with mu held.
  bool spawnInBackground();
};

/// One stand-in tool. Execute in each state:
///  idle, cached tool: start synchronously (under the set's context) and run the live tool,
///    holding the set's lock through that first live call;
///  idle, connect tool: start in the background and say so;
///  spawning: "still initializing"; ready: the live tool; failed: the start's error.
class lazyTool final : public tool::Tool {
 public:
  lazyTool(std::shared_ptr<lazySpawn> shared, std::string name, std::string desc,
           std::string schema, bool readOnly, bool hasCache);

  std::string Description() const override { return desc_; }
  tool::Result Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return readOnly_; }
  /// The canonical cached schema, or {"type":"object"} when there is none.
  std::string Schema() const override;

 private:
  tool::Result startAndCall(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                            std::string_view args);
  tool::Result callLive(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                        std::string_view args, bool keepLock);

  std::shared_ptr<lazySpawn> shared_;
  std::string name_;
  std::string desc_;
  std::string schema_;
  bool readOnly_;
  bool hasCache_;
};

/// The stand-in tools of one server, in the cache entry's order, or the single connect tool
/// "mcp__<server>__connect" without an entry. With kick the server starts in the
/// background at once. Registers nothing: the caller adds the returned tools.
std::vector<std::shared_ptr<tool::Tool>> LazyToolset(const std::optional<CachedSchema>& cache,
                                                     std::shared_ptr<Host> host,
                                                     std::shared_ptr<tool::Registry> reg,
                                                     const base::Context& ctx, bool kick,
                                                     Spec spec);

}  // namespace tarnwick::plugin
