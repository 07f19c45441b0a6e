// The session controller: the per-conversation orchestrator that every front end drives.
// It owns the turn runner and the agent whose session is the conversation, the event sink,
// the permission policy, the conversation log path and its checkpoint store, the hook
// runner, the memory set, the MCP host, the custom commands and skills and the job
// manager; it runs at most one turn at a time and keeps what outlives a turn: the running
// flag, plan mode, the goal, the tool approval mode, pending approvals and questions, and
// memory notes waiting for the next prompt.
//
// Locking: mu_ guards the fields marked "mu_" below and is held only for short reads and
// changes (plus loading a checkpoint store and writing memory notes). No event is emitted,
// no hook, runner or model is called and no reply is awaited while it is held. promptMu_
// is held through one whole approval or question wait. Lock order: promptMu_ before mu_.
// Fields marked "set once" are written by New and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/branch.h"
#include "agent/interfaces.h"
#include "agent/log_lock.h"
#include "agent/session.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "billing/billing.h"
#include "checkpoint/checkpoint.h"
#include "command/command.h"
#include "config/config.h"
#include "control/autoplan.h"
#include "control/compose.h"
#include "control/refs.h"
#include "event/event.h"
#include "permission/policy.h"
#include "plugin/server_entry.h"
#include "provider/message.h"
#include "skill/skill.h"

namespace tarnwick::agent {
class Agent;
}
namespace tarnwick::hook {
class Runner;
}
namespace tarnwick::instruction {
struct Set;
}
namespace tarnwick::jobs {
class Manager;
}
namespace tarnwick::platform {
class HttpClient;
}
namespace tarnwick::plugin {
class Host;
}
namespace tarnwick::tool {
class Registry;
}

namespace tarnwick::control {

/// The outcome of saving a permission rule to configuration (the remember callback).
struct RememberResult {
  std::string Rule;       // the rule as saved or offered
  std::string Path;       // the configuration file concerned
  bool Saved = false;     // the rule was written
  std::string CoveredBy;  // an existing rule that already covers it; empty when none
  base::Error Err;        // saving failed
  bool AwaitsTrust = false;  // saved to an untrusted project's file: applies once trusted
};

/// The construction record that the composition root fills; passed whole to New.
struct ControllerOptions {
  std::shared_ptr<agent::Runner> Runner;        // the agent, or the planner/executor pair
  std::shared_ptr<agent::Agent> Executor;       // absent: executor views are empty
  std::shared_ptr<event::Sink> Sink;            // absent: NopSink
  permission::Policy Policy;                    // copied
  std::string Label;                            // model label; names new logs
  std::string SystemPrompt;                     // what a new session starts with
  std::string SessionDir;                       // empty: session persistence is off
  std::string SessionPath;                      // empty: nothing saved, checkpoints in memory
  std::shared_ptr<plugin::Host> Host;           // absent: no MCP prompts and resources
  std::vector<command::Command> Commands;       // the user's slash commands
  std::vector<skill::Skill> Skills;             // the enabled skills
  std::vector<skill::Skill> AllSkills;          // including disabled ones
  std::shared_ptr<skill::Store> SkillStore;     // absent: Skills is searched
  std::shared_ptr<skill::Store> AllSkillStore;  // absent
  std::shared_ptr<hook::Runner> Hooks;          // absent: no hook runs
  std::shared_ptr<const instruction::Set> Mem;  // absent: memory notes cannot be written
  std::function<void()> Cleanup;                // what Close runs last
  std::string BalanceURL;                       // blank: Balance returns nothing
  std::string BalanceKey;                       // empty: no authorisation header
  std::shared_ptr<platform::HttpClient> BalanceClient;  // absent: the default client
  std::shared_ptr<jobs::Manager> Jobs;                  // absent: no job notes
  std::shared_ptr<tool::Registry> Registry;             // the session's tools
  base::Context PluginCtx;     // lifetime of later MCP connections; default: never ends
  std::string CheckpointRoot;  // the workspace root
  std::string AutoPlan;        // normalised to "on" or "off"
  std::shared_ptr<AutoPlanClassifier> Classifier;                     // absent: none
  std::function<RememberResult(const std::string& rule)> OnRemember;  // absent: never saved
};

/// Package settings, read atomically; tests shorten them.
void SetAutosaveInterval(std::chrono::milliseconds d);  // 30 s
std::chrono::milliseconds AutosaveInterval();
void SetBalanceTimeout(std::chrono::milliseconds d);  // 12 s
std::chrono::milliseconds BalanceTimeout();

/// The input of the implementing run after the user approved a plan.
extern const std::string_view kPlanApprovedMessage;
/// The user input of every goal continuation turn.
extern const std::string_view kGoalContinuationPrompt;
/// The input of the first turn the goal command starts.
extern const std::string_view kGoalStartPrompt;

/// The per-conversation orchestrator. Made by New and held by shared pointer: the threads
/// of a guarded turn keep it alive until they end. Thread-safe.
class Controller : public std::enable_shared_from_this<Controller> {
 public:
  struct Private;
  Controller(Private, ControllerOptions opts);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- Construction, state and lifecycle -------------------------------------------

  // Values fixed at construction.
  const std::string& Label() const { return label_; }
  const std::string& WorkspaceRoot() const { return cpRoot_; }
  const std::string& SessionDir() const { return sessionDir_; }
  std::shared_ptr<plugin::Host> Host() const;
  const std::shared_ptr<jobs::Manager>& Jobs() const { return jobs_; }
  const std::vector<command::Command>& Commands() const { return commands_; }
  const std::vector<skill::Skill>& Skills() const { return skills_; }
  const std::vector<skill::Skill>& AllSkills() const { return allSkills_; }
  /// The skills as listings show them: the skill store's list when there is a store
  /// (current on disk), else the enabled skills fixed at construction.
  std::vector<skill::Skill> SkillsListed() const;
  const std::shared_ptr<hook::Runner>& HookRunner() const { return hooks_; }
  /// The system prompt a new session starts with (composed at construction).
  const std::string& SystemPrompt() const { return systemPrompt_; }

  // Views of the executor; empty or zero without one.
  std::vector<provider::Message> History() const;
  /// (prompt tokens of the last usage, context window).
  std::pair<int64_t, int64_t> ContextSnapshot() const;
  double CompactRatio() const;
  std::shared_ptr<const provider::Usage> LastUsage() const;
  std::pair<int64_t, int64_t> SessionCache() const;
  std::vector<checkpoint::Meta> Checkpoints() const;

  std::string SessionPath() const;
  /// Binds the controller to a log and its checkpoint folder, claiming the log (a claim
  /// that fails is logged and the log bound all the same, holding no claim).
  void SetSessionPath(const std::string& path);
  /// Claims the log at path for this controller's writes (agent::LogLock), releasing the
  /// claim it held on another; nothing for "", a path it holds, or without an executor.
  /// A log another live program holds fails with agent::LogBusyError and keeps the claim
  /// held before. Take it before loading a log to continue, so that what is loaded is what
  /// no one else writes any more.
  base::Status ClaimSession(const std::string& path);
  /// Gives up the claim on the log, so that a controller replacing this one can take it.
  void ReleaseSessionClaim();
  /// True while a guarded turn or RunTurn runs.
  bool Running() const;

  /// The provider's balance; nothing without a balance URL. Ends at BalanceTimeout().
  std::expected<std::optional<billing::Balance>, base::Error> Balance(const base::Context& ctx);
  /// A forced manual compaction with the focus text; no error without an executor.
  /// Refused while a turn runs.
  base::Status Compact(const base::Context& ctx, std::string_view focus);
  /// SessionEnd hook (when a turn ever ran), job manager closed, cleanup run, the claim on
  /// the log released. Does not cancel a running turn or save the log. Only the first call
  /// does anything.
  void Close();

  // @-references over the workspace root and the MCP host.
  ResolvedRefs ResolveRefs(const base::Context& ctx, std::string_view prompt) const;
  bool HasRefs(std::string_view text) const;
  std::pair<std::string, bool> FileRefLine(std::string_view line) const;
  std::pair<std::string, bool> SlashPathLineRef(std::string_view line) const;
  bool SlashPathLikeLine(std::string_view line) const;

  // ---- Turns, goal mode, plan mode and autosave ------------------------------------

  /// A guarded asynchronous turn (the goal loop); dropped silently while a turn runs.
  /// Ends with exactly one Kind 11 event, emitted after Running() became false.
  void SendWithRaw(std::string_view text, std::string_view raw);
  /// A guarded turn with a list of content parts as input (attached images).
  void SendPartsWithRaw(std::vector<provider::ContentPart> parts, std::string_view raw,
                        std::string_view display = {});
  /// The synchronous turn on the caller's thread: "turn already running" while one runs.
  /// Its error is returned as it is; no Kind 11 event, no autosave; crashes pass.
  base::Status RunTurn(const base::Context& ctx, std::string_view text);
  /// The one-shot turn: hooks only, no running flag, no composition.
  base::Status Run(const base::Context& ctx, std::string_view text);
  /// Cancels the running guarded turn or RunTurn; nothing when none runs.
  void Cancel();

  void SetGoal(std::string_view text);
  void ClearGoal() { SetGoal(""); }
  std::string Goal() const;
  /// "running", "complete", "blocked" or "stopped" ("stopped" when never set).
  std::string GoalStatus() const;
  /// Handles a /goal line (show, set and start, clear): true when it was one.
  bool applyGoalCommand(std::string_view line, std::string_view display);

  void SetPlanMode(bool on);
  bool PlanMode() const;
  /// Stores the automatic plan setting, normalised to "on" or "off".
  void SetAutoPlan(std::string_view setting);
  std::string AutoPlan() const;

  /// Saves the log (when there is a path and content); SnapshotActivity also touches the
  /// branch's update time.
  base::Status Snapshot() { return snapshot(false); }
  base::Status SnapshotActivity() { return snapshot(true); }

  // ---- Prompt composition and invocations ------------------------------------------

  /// The text with the pending notes, the plan-mode preamble and the active goal in front.
  /// Consumes the pending memory notes and the finished-jobs note.
  std::string Compose(std::string_view text);
  std::pair<std::string, bool> CustomCommand(std::string_view line) const;
  std::pair<std::string, bool> RunSkill(std::string_view line) const;
  /// A prompt of a connected MCP server invoked by name: (found, text, error).
  MCPPromptResult MCPPrompt(const base::Context& ctx, std::string_view line) const;

  // ---- Approvals, questions and tool approval modes --------------------------------

  /// Installs the interactive gate and the controller as the executor's asker.
  void EnableInteractiveApproval();
  /// "ask", "auto" or "yolo" (with synonyms); releases pending approvals the new mode
  /// lets through as allowed once, and rebuilds the gate.
  void SetToolApprovalMode(std::string_view mode);
  std::string ToolApprovalMode() const;
  void SetAutoApproveTools(bool on) { SetToolApprovalMode(on ? "yolo" : "ask"); }
  bool AutoApproveTools() const { return ToolApprovalMode() == "yolo"; }
  /// Answers the approval request id; unknown ids are ignored.
  void Approve(std::string_view id, bool allow, bool session, bool persist);
  /// Answers the question set id; unknown ids are ignored.
  void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers);
  /// The asker of the ask tool: one Kind 10 event, then the answers or the context's end.
  std::expected<std::vector<event::AskAnswer>, base::Error> Ask(
      const base::Context& ctx, const std::vector<event::AskQuestion>& questions);
  /// An approval request that nothing lets through unasked: no mode, no mode switch, no
  /// plan auto-approval and no session grant; a session or always answer records nothing.
  std::expected<bool, base::Error> RequestAlwaysAskApproval(const base::Context& ctx,
                                                            std::string_view tool,
                                                            std::string_view subject);

  /// Queues a memory-change note for the next prompt and reloads the memory set (the
  /// memory tools call it through the agent). Defined in controller.cpp.
  void QueueMemory(std::string_view note);

  // Sessions, memory notes and history.

  /// Appends the note to the instruction document of scope ("user", "local", else the
  /// project's) and queues it for the next prompt; returns the document's path ("" and
  /// nothing done without a memory set).
  std::expected<std::string, base::Error> QuickAdd(std::string_view scope, std::string_view note);
  /// Deletes a saved memory and queues a note that tells the model to disregard it.
  base::Status ForgetMemory(std::string_view name);
  /// The current memory set (replaced whole on every change); absent when there is none.
  std::shared_ptr<const instruction::Set> Memory() const;

  /// Saves the conversation, then starts an empty one in a new log between the SessionEnd
  /// and SessionStart hooks. Refused while a turn runs.
  base::Status NewSession();
  /// Deletes the conversation's log, sidecar and checkpoint folder, then starts an empty
  /// one as NewSession does. Refused while a turn runs.
  base::Status ClearSession();
  /// Binds a loaded conversation and its log; after a long idle, stale tool results of its
  /// older part are elided. No hooks run and nothing else is saved. An absent conversation
  /// leaves the executor's in place. Fails as ClaimSession does, changing nothing.
  base::Status Resume(std::shared_ptr<agent::Session> conversation, const std::string& path);

  /// Rewinds to before stored turn: scope 0 the files, 1 the conversation, 2 both; any
  /// other scope does nothing. Failures are also shown as warnings, as for every history
  /// operation below except Branches and BranchTreeText.
  base::Status Rewind(int64_t turn, int scope);
  /// Copies the conversation as it was before stored turn into a new log and continues
  /// there; returns the new log's path.
  std::expected<std::string, base::Error> ForkNamed(int64_t turn, std::string_view name);
  std::expected<std::string, base::Error> Fork(int64_t turn);
  /// Copies the whole conversation into a new log named name and continues there.
  std::expected<std::string, base::Error> Branch(std::string_view name);
  /// The session folder's branches, oldest first, after saving the conversation.
  std::expected<std::vector<agent::BranchInfo>, base::Error> Branches();
  /// Loads the branch that target names: an id or path, else a unique name, id prefix or
  /// short-id prefix.
  std::expected<agent::BranchInfo, base::Error> SwitchBranch(std::string_view target);
  /// Folds the messages from (SummarizeFrom) or up to (SummarizeUpTo) the boundary of
  /// stored turn into a model-written summary; every boundary is void afterwards.
  base::Status SummarizeFrom(const base::Context& ctx, int64_t turn);
  base::Status SummarizeUpTo(const base::Context& ctx, int64_t turn);
  /// The tree of the session folder's branches, or "branches: " and the error.
  std::string BranchTreeText();

 private:
  // History helpers (controller_history.cpp, controller_sessions.cpp).
  struct turnState {
    bool running = false;
    std::optional<int64_t> boundary;
    std::shared_ptr<checkpoint::Store> cp;
  };
  turnState turnStateOf(int64_t turn) const;
  base::Error rewindFail(base::Error err) const;
  base::Status rewindConversation(int64_t turn, std::optional<int64_t> boundary);
  void saveAfterRewind();
  std::expected<std::string, base::Error> forkNamed(int64_t turn, std::string_view name,
                                                    bool switchTo);
  std::expected<std::string, base::Error> startBranchLog(std::vector<provider::Message> messages,
                                                         const agent::BranchMeta& meta,
                                                         bool switchTo);
  base::Status summarizeAt(const base::Context& ctx, int64_t turn, bool from);
  void startFreshSession();
  // ClaimSession for a log about to be written, its folder created (0755) first.
  base::Status claimLogToWrite(const std::string& path);
  // claimLogToWrite for a log this controller binds whatever the outcome: a failure is
  // logged and drops the claim held on the previous log.
  void claimOrRelease(const std::string& path);
  base::Status removeSessionArtifacts(const std::string& path);
  void maybeColdResumePrune(const std::string& path);

 public:

  // Typed lines, listings and MCP/skill management.
  /// Dispatches one line as the user typed it (the serve mode's entry): notes, goal and
  /// shell lines, session, branch and management commands, MCP prompts, custom commands,
  /// skills and prompts with their references. Returns at once; every outcome is an event,
  /// a task of its own or a guarded turn.
  void Submit(std::string_view line);
  /// Runs one shell line as a guarded turn, outside the conversation; an empty command
  /// gives the usage notice.
  void RunShell(std::string_view command);
  /// Answers a management command ("/mcp", "/hooks", "/model", "/skill", "/skills",
  /// "/memory", "/provider") with one notice; false for any other line.
  bool managementNotice(std::string_view line);
  std::string modelListText() const;
  std::string providerListText() const;
  std::string providerSwitchText(std::string_view name) const;
  std::string memoryListText() const;
  std::string skillListText() const;
  std::string hookListText() const;
  std::string mcpListText() const;

  /// Connects the server now and records its entry in the one configuration file that is
  /// saved (the project's tarnwick.toml, else the user's config.toml); the tool count.
  std::expected<int, base::Error> AddMCPServer(const config::PluginEntry& entry);
  struct ImportCounts {
    int Total = 0, Added = 0, Updated = 0, Connected = 0, Failed = 0, AlreadyConnected = 0;
    bool operator==(const ImportCounts&) const = default;
  };
  /// Records every entry in the saved file, then connects those not connected yet.
  std::expected<ImportCounts, base::Error> ImportMCPEntries(
      const std::vector<config::PluginEntry>& entries);
  /// Configured servers the trust gate let through, in configuration order.
  std::vector<std::string> ConfiguredMCPNames() const;
  std::vector<std::string> DisconnectedMCPNames() const;
  /// Connects a configured server (or the built-in "codegraph"); the configuration stays.
  std::expected<int, base::Error> ConnectConfiguredMCPServer(std::string_view name);
  /// Disconnects the server and deletes its entry from the saved file: whether it was
  /// connected.
  std::expected<bool, base::Error> RemoveMCPServer(std::string_view name);
  /// Disconnects the server, or drops its start-up tools; the configuration stays.
  bool DisconnectMCPServer(std::string_view name);
  std::vector<skill::Skill> DisabledSkills() const;
  bool SkillEnabled(std::string_view name) const;
  /// Enables or disables a skill in the user's config.toml; applied by a rebuild.
  base::Status SetSkillEnabled(std::string_view name, bool enabled);

 private:
  void submit(std::string_view line, std::string_view display);
  bool submitBranchCommand(std::string_view trimmed);
  void runRefTurn(std::string refText, std::string prompt, std::string display);
  void runMCPPromptTurn(std::string line, std::string display);
  /// "/new" or "/clear" on a task of its own, reported as a notice.
  void sessionTask(bool clear);
  void compactInBackground(std::string focus);
  void rememberProjectNote(std::string_view note);
  /// Emits a failed history operation's text once more, as information.
  void repeatFailure(const base::Error& err);
  std::expected<int, base::Error> connectMCPSpec(plugin::Spec spec);
  std::expected<int, base::Error> connectMCPServer(const config::PluginEntry& entry);
  std::expected<int, base::Error> connectCodegraphMCPServer(const config::Config& cfg);
  std::vector<skill::Skill> skillList() const;

 public:

 private:
  friend class ControllerTestPeer;
  friend std::shared_ptr<Controller> New(ControllerOptions opts);
  struct pendingApproval;
  struct pendingAsk;
  struct approvalReply {
    bool allow = false;
    bool session = false;
    bool persist = false;
  };
  class InteractiveGate;
  class gateApprover;
  friend class gateApprover;

  // Construction and shared helpers (controller.cpp).
  void init();
  /// One Kind 7 event at level 0 with the text.
  void notice(std::string_view text) const;
  void warning(std::string_view text) const;
  void emit(const event::Event& e) const;
  int64_t messageCount() const;
  std::string parentSessionID() const;
  void rebindCheckpoints(const std::string& logPath);
  void beginCheckpoint(const std::string& composed);
  /// Reloads mem_ from its own folders; under mu_.
  void refreshMemoryLocked();

  // Turns (controller_turn.cpp).
  using TurnBody = std::function<base::Status(const base::Context&)>;
  void runGuarded(TurnBody body);
  void guardedThread(const base::Context& ctx, const base::CancelFunc& cancel,
                     const TurnBody& body);
  base::Status runGoalLoopWithRaw(const base::Context& ctx, std::string_view text,
                                  std::string_view raw);
  base::Status runGoalLoopWithRawDisplay(const base::Context& ctx, const agent::Input& input,
                                         std::string_view raw, std::string_view display);
  base::Status runTurnWithRawDisplay(const base::Context& ctx, const agent::Input& input,
                                     std::string_view raw, std::string_view display);
  base::Status approvePlan(const base::Context& ctx, bool& resetArmed);
  void maybeSessionStart(const base::Context& ctx);
  /// With hooks: the next hook turn number after the prompt-submit hook let the prompt
  /// through; nothing without hooks or when it blocked (blocked then set).
  std::optional<int64_t> promptSubmit(const base::Context& ctx, std::string_view prompt,
                                      bool& blocked);
  base::Status snapshot(bool activity);
  void snapshotActivityIfChanged(int64_t count);
  void autosaveWhileRunning(const base::Context& ctx);

  // Goal mode (controller_goal.cpp).
  base::Status continueGoal(const base::Context& ctx);
  bool advanceGoalAfterTurn();
  void stopGoal(std::string_view status);

  // Automatic plan mode and plan to-do cards (controller_compose.cpp).
  void maybeAutoPlan(const base::Context& ctx, std::string_view raw);
  bool shouldAutoPlan(const base::Context& ctx, std::string_view raw);
  std::optional<skill::Skill> skillByName(std::string_view name) const;
  std::string seedPlanTodos(const std::string& plan) const;
  void completePlanTodos(const std::string& seed) const;

  // Approvals (controller_approval.cpp).
  std::shared_ptr<agent::Gate> newInteractiveGate();
  void refreshInteractiveGate();
  bool approvalBypassAllowsLocked(std::string_view tool) const;
  bool sessionGrantAllowsLocked(std::string_view tool, std::string_view subject) const;
  bool autoApprovalWouldAllowLocked(std::string_view tool, std::string_view subject) const;
  std::expected<bool, base::Error> requestApproval(const base::Context& ctx,
                                                   std::string_view tool,
                                                   std::string_view subject);
  std::expected<bool, base::Error> requestApprovalImpl(const base::Context& ctx,
                                                       std::string_view tool,
                                                       std::string_view subject, bool alwaysAsk);
  void applyAnswer(std::string_view tool, std::string_view subject, bool recordable,
                   const approvalReply& a);
  void emitRememberResult(const RememberResult& r) const;
  std::vector<base::Channel<approvalReply>> drainApprovalsLocked();

  // ---- Fields, in the order of the record ----
  std::shared_ptr<agent::Runner> runner_;             // set once
  std::shared_ptr<agent::Agent> executor_;            // set once
  std::shared_ptr<event::Sink> sink_;                 // set once
  permission::Policy policy_;                         // set once
  std::string label_;                                 // set once
  std::string systemPrompt_;                          // set once
  std::string sessionDir_;                            // set once
  std::shared_ptr<plugin::Host> host_;                // set once; see Host()
  std::vector<command::Command> commands_;            // set once
  std::vector<skill::Skill> skills_;                  // set once
  std::vector<skill::Skill> allSkills_;               // set once
  std::shared_ptr<skill::Store> skillStore_;          // set once
  std::shared_ptr<skill::Store> allSkillStore_;       // set once
  std::shared_ptr<hook::Runner> hooks_;               // set once
  std::shared_ptr<const instruction::Set> mem_;       // mu_
  std::function<void()> cleanup_;                     // set once
  std::string autoPlan_;                              // mu_
  std::shared_ptr<AutoPlanClassifier> classifier_;    // set once, read under mu_
  bool startedOnce_ = false;                          // mu_
  bool closed_ = false;                               // mu_
  std::function<RememberResult(const std::string&)> onRemember_;  // set once
  std::string balanceURL_;                                        // set once
  std::string balanceKey_;                                        // set once
  std::shared_ptr<platform::HttpClient> balanceClient_;           // set once
  std::shared_ptr<jobs::Manager> jobs_;                           // set once
  std::shared_ptr<tool::Registry> reg_;                           // set once
  base::Context pluginCtx_;                                       // set once
  std::shared_ptr<checkpoint::Store> cp_;                         // mu_
  std::string cpRoot_;                                            // set once
  int64_t cpTurn_ = 0;                                            // mu_
  std::map<int64_t, int64_t> cpBound_;                            // mu_
  mutable std::mutex promptMu_;
  mutable std::mutex mu_;
  base::CancelFunc cancel_;                                       // mu_
  bool running_ = false;                                          // mu_
  bool planMode_ = false;                                         // mu_
  std::string goal_;                                              // mu_
  std::string goalStatus_;                                        // mu_
  int64_t goalTurns_ = 0;                                         // mu_
  int64_t goalBlocks_ = 0;                                        // mu_
  std::string goalBlock_;                                         // mu_
  std::string sessionPath_;                                       // mu_
  std::mutex logLockMu_;  // guards logLock_; held through its file work, never with mu_
  agent::LogLock logLock_;                                        // logLockMu_
  std::map<std::string, std::shared_ptr<pendingApproval>> approvals_;  // mu_
  std::map<std::string, std::shared_ptr<pendingAsk>> asks_;            // mu_
  std::set<std::string> granted_;                                      // mu_
  int64_t nextID_ = 0;                                                 // mu_
  int64_t turn_ = 0;                                                   // mu_
  bool approvedPlanAutoApproveTools_ = false;                          // mu_
  std::string toolApprovalMode_ = "ask";                               // mu_
  std::vector<std::string> pendingMemory_;                             // mu_

  // The gate installed on the executor once; mode switches replace what it forwards to.
  std::shared_ptr<InteractiveGate> interactiveGate_;  // mu_
};

/// A new controller around the options; never fails.
std::shared_ptr<Controller> New(ControllerOptions opts);

}  // namespace tarnwick::control
