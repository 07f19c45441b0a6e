// The chat-bot gateway: starts the enabled platform adapters, reads each platform's inbound
// queue on a dispatch task of its own, admits users by the allowlist, answers the chat
// commands at once, and runs one turn at a time per chat session on a turn task of that
// session, with one controller per session built by the composition root.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_source.h"
#include "bot/logger.h"
#include "bot/message.h"
#include "bot/session.h"
#include "control/controller.h"
#include "event/event.h"

namespace tarnwick::bot {

/// Per-platform overrides: a value that is not blank after trimming replaces the gateway's.
struct ChannelConfig {
  std::string Model;
  std::string WorkspaceRoot;
};

/// Who may use the bot. Ids are compared exactly as configured.
struct AllowlistConfig {
  bool Enabled = false;
  bool AllowAll = false;
  std::map<bot::Platform, std::vector<std::string>> Users;
  std::map<bot::Platform, std::vector<std::string>> Groups;
};

inline constexpr std::chrono::minutes kDefaultIdleExpiry{30};

struct GatewayConfig {
  std::string Model;
  int64_t MaxSteps = 0;
  std::string WorkspaceRoot;
  std::map<bot::Platform, ChannelConfig> Channels;
  AllowlistConfig Allowlist;
  std::map<bot::Platform, bool> Enabled;
  /// Merge window of waiting messages; not positive: 1.5 s.
  base::TimeSource::Duration Debounce{};
  /// A chat session that ran no turn for longer than this is closed (its controller with
  /// its MCP children and language servers); the chat's next message starts afresh.
  /// Not positive: 30 minutes.
  base::TimeSource::Duration IdleExpiry{};
  /// The clock of the debounce, the streamed pieces and the expiry; null: the system's.
  std::shared_ptr<base::TimeSource> Clock;
};

/// How long "/new" and "/reset" wait for the cancelled turn before starting afresh.
inline constexpr std::chrono::seconds kNewSessionWait{5};

/// One chat session's event sink for the whole life of its controller: it forwards to the
/// current turn's render sink and drops events while no turn is bound.
class sessionEventSink final : public event::Sink {
 public:
  void Emit(const event::Event& e) override;
  void setTarget(std::shared_ptr<event::Sink> target);
  /// Unbinds target, but only while it is still the bound one.
  void clearTarget(const std::shared_ptr<event::Sink>& target);

 private:
  std::shared_mutex mu_;
  std::shared_ptr<event::Sink> target_;
};

/// The gateway. Thread-safe. Stop returns without waiting; the destructor ends and joins
/// every task the gateway started (dispatch, turn and expiry tasks), so none outlives the
/// adapters and controllers it uses.
class BotGateway {
 public:
  BotGateway(GatewayConfig cfg, std::map<bot::Platform, std::shared_ptr<Adapter>> adapters, Logger logger);
  ~BotGateway();
  BotGateway(const BotGateway&) = delete;
  BotGateway& operator=(const BotGateway&) = delete;

  /// Starts the enabled adapters, then one dispatch task each and the expiry sweep. ctx is
  /// the gateway's life: its end ends the dispatch tasks and every turn.
  base::Status Start(const base::Context& ctx);
  /// Cancels the turns, closes the controllers, ends the sweep and stops every adapter.
  void Stop();

 private:
  struct sessionState {
    std::shared_ptr<control::Controller> ctrl;
    std::shared_ptr<sessionEventSink> sink;
    base::CancelFunc cancel;
    std::map<std::string, std::vector<event::AskQuestion>> pendingAsks;
    /// Tasks using the state (turns, commands); a held state is never swept.
    int holders = 0;
    /// RunTurn calls in progress; "/new" waits for them to return.
    int running = 0;
    /// When the last turn ended, or when the state was made.
    base::TimeSource::TimePoint lastUsed;
  };
  using StatePtr = std::shared_ptr<sessionState>;

  /// A state held for the scope of a use; releasing it after a turn marks it used.
  class Hold {
   public:
    Hold() = default;
    Hold(BotGateway* g, StatePtr s, bool turn) : g_(g), s_(std::move(s)), turn_(turn) {}
    Hold(Hold&& o) noexcept : g_(o.g_), s_(std::move(o.s_)), turn_(o.turn_) { o.g_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    sessionState* operator->() const { return s_.get(); }
    const StatePtr& get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    BotGateway* g_ = nullptr;
    StatePtr s_;
    bool turn_ = false;
  };

  void dispatch(std::shared_ptr<Adapter> adapter, bot::Platform platform);
  void handleMessage(const std::shared_ptr<Adapter>& adapter, const bot::Platform& platform, InboundMessage msg);
  bool checkAllowlist(const bot::Platform& platform, const InboundMessage& msg) const;
  void addPendingReaction(const std::shared_ptr<Adapter>& adapter, const bot::Platform& platform,
                          const InboundMessage& msg);
  void startTurnTask(std::shared_ptr<Adapter> adapter, std::string key, InboundMessage msg);
  void runTurns(const std::shared_ptr<Adapter>& adapter, const std::string& key, InboundMessage msg);
  void runTurn(const std::shared_ptr<Adapter>& adapter, const std::string& key, const InboundMessage& msg);
  Hold getOrCreateSession(const std::string& key, const InboundMessage& msg);
  /// The state of key held for a command, or an empty hold.
  Hold holdExisting(const std::string& key);
  std::pair<std::string, std::string> sessionOptionsForPlatform(const bot::Platform& platform) const;
  void reply(const std::shared_ptr<Adapter>& adapter, const InboundMessage& msg, std::string text);
  void sweepLoop(base::Context ctx);
  void sweepIdle();
  bool stopped();

  // Chat commands.
  void handleSlashCommand(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                          const std::string& key, const InboundMessage& msg);
  void stopCommand(const std::string& key);
  void newSessionCommand(const std::string& key);
  bool approveCommand(const std::string& key, const std::string& id, bool allow);
  bool answerCommand(const std::string& key, const std::string& id, const std::string& text);

  GatewayConfig cfg_;
  std::map<bot::Platform, std::shared_ptr<Adapter>> adapters_;
  SessionManager sessions_;
  Logger logger_;
  std::shared_ptr<base::TimeSource> clock_;
  std::map<bot::Platform, std::set<std::string>> allowlist_;
  std::map<bot::Platform, std::set<std::string>> groupAllowlist_;

  std::mutex mu_;  // the gateway lock: controllers_, the states' fields, stopped_
  std::condition_variable turnEnded_;
  std::map<std::string, StatePtr> controllers_;
  bool stopped_ = false;

  base::Context ctx_;
  base::CancelFunc cancelAll_;
  base::CancelFunc cancelSweep_;

  std::mutex tasksMu_;
  struct turnTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<turnTask> turnTasks_;
  std::vector<std::thread> dispatchTasks_;
  std::thread sweepTask_;
};

/// The gateway over adapters; starts nothing. A null logger means the process's logger.
std::unique_ptr<BotGateway> NewGateway(GatewayConfig cfg, std::map<bot::Platform, std::shared_ptr<Adapter>> adapters,
                                       std::optional<Logger> logger = std::nullopt);

}  // namespace tarnwick::bot
