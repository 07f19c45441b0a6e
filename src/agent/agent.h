// The agent: one conversation, one model service, one tool registry and one event sink,
// and the turn loop that streams model answers, dispatches their tool calls and guards
// the loop until a visible final answer stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/call_context.h"
#include "agent/interfaces.h"
#include "agent/session.h"
#include "base/context.h"
#include "base/error.h"
#include "diff/change.h"
#include "event/event.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "instruction/verify_check.h"
#include "memory/queue.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace tarnwick::jobs {
class Manager;
}

namespace tarnwick::agent {

class Compactor;
struct PruneResult;

/// The construction record of an agent, handed to New whole.
struct AgentOptions {
  int64_t MaxSteps = 0;     // step limit of one turn; 0 or below: none
  std::string MaxStepsKey;  // configuration key named in the pause message
  double Temperature = 0;
  std::shared_ptr<const provider::Pricing> Pricing;  // may be absent
  std::shared_ptr<agent::Gate> Gate;                 // may be absent: every call allowed
  int64_t ContextWindow = 0;
  double SoftCompactRatio = 0;
  double CompactRatio = 0;
  double CompactForceRatio = 0;
  int64_t RecentKeep = 0;
  std::string ArchiveDir;
  std::shared_ptr<ToolHooks> Hooks;  // may be absent: no hook runs
  std::shared_ptr<jobs::Manager> Jobs;
  std::vector<instruction::VerifyCheck> ProjectChecks;
};

/// The readiness verdict on an answer without tool calls. A verdict that does not apply
/// and has no failure lets the answer stand without an audit record.
struct ReadinessVerdict {
  bool Applies = false;
  std::string Failure;  // what is missing; empty when nothing is
  int64_t MissingProjectChecks = 0;
  int64_t IncompleteTodos = 0;

  event::ReadinessAudit audit(std::string_view result, bool recovered) const;
};

/// Fingerprints the stable front of each model request (system prompt, tool schemas,
/// rewrites of the log) and compares it with the previous completed call, for the cache
/// diagnostics of usage events. Used on the turn's thread only.
class PrefixTracker {
 public:
  virtual ~PrefixTracker() = default;
  /// Before a model call: the front of the request about to be sent.
  virtual void Capture(std::string_view systemPrompt,
                       const std::vector<provider::ToolSchema>& tools,
                       int64_t rewriteVersion) = 0;
  /// After a call whose stream completed: the diagnostics for its usage (may be absent).
  /// The captured front becomes the previous one; an interrupted call never gets here.
  virtual std::shared_ptr<const event::CacheDiagnostics> Complete(
      const provider::Usage* usage) = 0;
};

/// What one model step produced. On success Err is empty and both flags are false; on
/// an interruption the answer fields hold what had arrived; on any other failure they
/// are empty.
struct StepResult {
  std::string Text;
  std::string Reasoning;  // the reasoning to keep
  std::string Signature;
  std::vector<provider::ToolCall> Calls;
  std::shared_ptr<const provider::Usage> Usage;
  bool Interrupted = false;
  bool ToolCallSeen = false;
  /// The answer passed its size budget: Err says so and the answer so far is kept, cut,
  /// without its tool calls.
  bool Cut = false;
  base::Error Err;
};

/// The outcome of one tool call.
struct ToolOutcome {
  std::string Output;  // what the model sees
  bool Blocked = false;
  std::string ErrMsg;  // short error for the front ends; empty on success
  bool Truncated = false;
  std::string TruncMsg;
};

/// The turn loop's record. Owned by whoever built it; Run is called one turn at a time.
/// Accessors marked "between turns" must not be called while Run runs; SetPlanMode,
/// LastUsage, SessionCache, ContextWindow and CompactRatio may be called from any thread.
class Agent : public Runner {
 public:
  /// Carries out one user turn; see the file comment. Not reentrant.
  base::Status Run(const base::Context& ctx, const Input& input) override;

  std::shared_ptr<agent::Session> Session() const;
  /// Replaces the conversation; between turns only.
  void SetSession(std::shared_ptr<agent::Session> s);
  void SetGate(std::shared_ptr<agent::Gate> g) { gate_ = std::move(g); }
  void SetAsker(std::shared_ptr<agent::Asker> a) { asker_ = std::move(a); }
  void SetMemoryQueue(std::shared_ptr<memory::Queue> q) { memQueue_ = std::move(q); }
  void SetPreEditHook(std::function<void(const diff::Change&)> fn) { onPreEdit_ = std::move(fn); }
  /// Marks this agent as the executor of a planner/executor pair; set-up only.
  void SetExecutorHandoffGuard(bool on) { executorHandoffGuard_ = on; }
  /// Plan mode refuses writer tools from the next tool call on.
  void SetPlanMode(bool on) { planMode_.store(on); }
  bool PlanMode() const { return planMode_.load(); }
  /// Usage of the latest model answer, or none.
  std::shared_ptr<const provider::Usage> LastUsage() const;
  /// Cache-hit and cache-miss prompt tokens summed over the agent's life.
  std::pair<int64_t, int64_t> SessionCache() const {
    return {sessCacheHit_.load(), sessCacheMiss_.load()};
  }
  int64_t ContextWindow() const { return contextWindow_; }
  double CompactRatio() const { return compactRatio_; }
  /// Manual compaction with the focus text: trigger "manual", forced.
  base::Status CompactNow(const base::Context& ctx, std::string_view focus);
  /// Partial folds and pruning of the conversation (store_wiring.cpp); between turns.
  base::Status SummarizeFrom(const base::Context& ctx, int64_t index);
  base::Status SummarizeUpTo(const base::Context& ctx, int64_t index);
  PruneResult PruneStaleToolResults();

  /// Queues a steer message for the running turn; thread-safe.
  void Steer(std::string_view text);
  /// True when the running turn took the last queued steer message.
  bool SteerConsumed() const;

 private:
  friend std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider>,
                                    std::shared_ptr<tool::Registry>,
                                    std::shared_ptr<agent::Session>,
                                    std::shared_ptr<event::Sink>, AgentOptions);
  friend class AgentTestPeer;
  Agent() = default;

  // Turn loop (loop.cpp).
  struct TurnState;
  enum class Next { kContinue, kReturn };
  Next afterAnswer(const base::Context& ctx, TurnState& t, const StepResult& r,
                   base::Status& out);
  Next afterFinalAnswer(const base::Context& ctx, TurnState& t, const StepResult& r,
                        base::Status& out);
  void continueInterrupted(const StepResult& r);
  /// Appends the text of an unfinished answer, when it is not blank, without tool calls.
  /// Takes r by value so that a large cut answer moves into the conversation.
  void keepPartialAnswer(StepResult r);
  void appendUser(std::string text);
  void maybeCompact(const base::Context& ctx, const std::shared_ptr<const provider::Usage>& u);
  ReadinessVerdict finalReadinessCheck();

  // Model step (step.cpp).
  /// shownBefore: the text an interrupted answer already showed, when this step continues
  /// it; a continued answer that starts by repeating it does not show it again.
  StepResult stream(const base::Context& ctx, int step, std::string_view shownBefore = {});
  std::string systemPrompt() const;
  void finishReasoning(const base::Context& ctx, int step, bool hooksActive,
                       std::string& reasoning, const std::string& signature,
                       std::string& shown);
  void completeStep(const StepResult& r);
  void recordUsage(const std::shared_ptr<const provider::Usage>& u);

  // Tool dispatch (dispatch.cpp).
  std::vector<std::string> executeBatch(const base::Context& ctx,
                                        const std::vector<provider::ToolCall>& calls);
  ToolOutcome executeOne(const base::Context& ctx, const std::string& id,
                         const std::string& name, const std::string& args);
  ToolOutcome runTool(const base::Context& ctx, const std::shared_ptr<tool::Tool>& t,
                      const std::string& id, const std::string& name,
                      const std::string& args, const std::optional<std::string>& sig);
  base::Context toolContext(const base::Context& ctx, const std::string& id);
  void recordEvidence(const std::string& name, const std::string& args, bool ok,
                      bool readOnly);
  void emitDispatch(const provider::ToolCall& c);
  bool toolReadOnly(std::string_view name) const;

  // Loop guards (dispatch.cpp, with the pure parts in guards.h).
  std::optional<std::string> repeatedSuccessBlock(const std::string& name,
                                                  const std::optional<std::string>& sig) const;
  void recordRepeatSuccess(const std::optional<std::string>& sig);
  void applyStormBreaker(const std::vector<provider::ToolCall>& calls,
                         const std::vector<ToolOutcome>& outcomes,
                         std::vector<std::string>& results);

  // Canonical to-do list and readiness verdict (todo_state.cpp, readiness.cpp); New
  // wires them into the seams below.
  void wireTodoAndReadiness();
  ReadinessVerdict readinessVerdict() const;
  void setTodoState(std::vector<evidence::TodoItem> todos);
  std::pair<std::vector<evidence::TodoStepMatch>, bool> incompleteCanonicalTodos() const;
  void advanceCanonicalTodo(std::string_view step);
  void recordTodoState(const std::vector<evidence::TodoItem>& todos) const;
  void emitTodoState(const std::vector<evidence::TodoItem>& todos) const;
  void rebuildTodoState(const std::vector<provider::Message>& messages);

  void emit(event::Event e) const { sink_->Emit(e); }
  void clearSteerQueue();
  std::optional<std::string> consumeSteer();
  size_t steerQueueLen() const;

  std::shared_ptr<provider::Provider> prov_;
  std::shared_ptr<tool::Registry> tools_;
  std::shared_ptr<agent::Session> session_;
  mutable std::mutex sessMu_;
  int64_t maxSteps_ = 0;
  std::string maxStepsKey_;
  bool executorHandoffGuard_ = false;
  double temperature_ = 0;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::shared_ptr<event::Sink> sink_;
  mutable std::mutex usageMu_;  // guards lastUsage_ alone
  std::shared_ptr<const provider::Usage> lastUsage_;
  std::atomic<int64_t> sessCacheHit_{0};
  std::atomic<int64_t> sessCacheMiss_{0};
  std::atomic<bool> planMode_{false};
  std::shared_ptr<agent::Gate> gate_;
  std::shared_ptr<ToolHooks> hooks_;
  std::shared_ptr<agent::Asker> asker_;
  std::function<void(const diff::Change&)> onPreEdit_;
  std::shared_ptr<jobs::Manager> jobs_;
  mutable std::mutex steerMu_;
  std::deque<std::string> steerQueue_;
  bool steerConsumed_ = false;
  evidence::Ledger evidence_;
  mutable std::mutex todoMu_;
  std::vector<evidence::TodoItem> todoState_;
  std::vector<instruction::VerifyCheck> projectChecks_;
  std::shared_ptr<memory::Queue> memQueue_;
  int64_t contextWindow_ = 0;
  double softCompactRatio_ = 0;
  double compactRatio_ = 0;
  double compactForceRatio_ = 0;
  int64_t recentKeep_ = 0;
  std::string archiveDir_;
  std::string stormSig_;
  int stormCount_ = 0;
  std::optional<std::map<std::string, int>> repeatSuccessCounts_;

  // Pieces that plug into the loop. New fills the readiness verdict and the to-do seams;
  // tests may replace them. An empty piece makes the loop behave as without it: no
  // verdict applies, complete_step does not advance the canonical list, a new session
  // does not rebuild it, nothing is compacted, and usage events carry no cache
  // diagnostics.
  std::function<ReadinessVerdict()> readinessCheck_;
  std::function<void(std::string_view step)> advanceCanonicalTodo_;
  std::function<void(const std::vector<provider::Message>&)> rebuildTodoState_;
  std::function<void(const base::Context&, const std::shared_ptr<const provider::Usage>&)>
      maybeCompact_;
  std::function<base::Status(const base::Context&, std::string_view trigger,
                             std::string_view focus, bool force)>
      compact_;
  std::shared_ptr<PrefixTracker> prefixTracker_;
  // Compaction, pruning and the prompt-cache shape (store_wiring.cpp); New wires them in.
  void wireStore();
  std::shared_ptr<Compactor> compactor_;
};

/// A new agent. An absent sink becomes NopSink(); the agent gets its own ledger. Nothing
/// is started and nothing can fail.
std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov,
                           std::shared_ptr<tool::Registry> tools,
                           std::shared_ptr<agent::Session> session,
                           std::shared_ptr<event::Sink> sink, AgentOptions opts);

}  // namespace tarnwick::agent
