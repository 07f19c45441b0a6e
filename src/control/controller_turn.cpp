// The turn lifecycle: guarded asynchronous turns with their autosave thread, the
// synchronous and one-shot turns, the body of one turn with its plan approval, and saving
// the conversation log.
#include <exception>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "agent/branch.h"
#include "agent/call_context.h"
#include "agent/log_file.h"
#include "base/log.h"
#include "control/controller.h"
#include "control/explain.h"
#include "control/goal_text.h"
#include "hook/runner.h"

namespace tarnwick::control {

// Sent by approvePlan as a follow-up input once the user approves leaving plan mode.
const std::string_view kPlanApprovedMessage =
    "Plan approved — plan mode is off; you’re cleared to make the changes without asking "
    "again. Implement the plan now.\n\n"
    "Work through it serially, one sub-step at a time:\n"
    "1. Mark the first sub-step in_progress with todo_write; this establishes the task list.\n"
    "2. Execute that sub-step.\n"
    "3. Call complete_step with evidence of what you did; the host then marks the sub-step "
    "completed and moves the next one to in_progress.\n"
    "4. Repeat for each remaining sub-step.\n"
    "Never issue another todo_write just to mark steps completed, and sign off one sub-step "
    "at a time — do not batch completions.";

namespace {

/// Runs fn when the scope ends, also when an exception passes; fn's own exceptions are
/// swallowed, since nothing may escape a destructor.
template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  // Runs when the scope ends, including during unwinding.
  ~OnExit() {
    try {
      fn_();
    } catch (...) {
    }
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

/// The runner's input: a list of parts keeps its non-text parts after the composed text.
agent::Input runnerInput(const agent::Input& input, const std::string& composed) {
  // Plain input becomes just the composed text. For parts, every text part is replaced by one
  // leading composed text part. For example, [text "a", image, text "b"] becomes [text composed,
  // image].
  const auto* parts = input.Parts();
  if (!parts) return agent::Input(composed);
  std::vector<provider::ContentPart> out;
  provider::ContentPart text;
  text.Type = "text";
  text.Text = composed;
  out.push_back(std::move(text));
  for (const auto& p : *parts) {
    if (p.Type != "text") out.push_back(p);
  }
  return agent::Input(std::move(out));
}

// Rethrows to read the message: std::exception subclasses give what(), and anything else gives a
// fixed text.
std::string crashText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ---- Entries -------------------------------------------------------------------------

void Controller::SendWithRaw(std::string_view text, std::string_view raw) {
  // Copies are taken because the views may not outlive this call, while the turn runs on another
  // thread.
  std::string t(text), r(raw);
  runGuarded([this, t, r](const base::Context& ctx) { return runGoalLoopWithRaw(ctx, t, r); });
}

void Controller::SendPartsWithRaw(std::vector<provider::ContentPart> parts, std::string_view raw,
                                  std::string_view display) {
  agent::Input in(std::move(parts));
  std::string r(raw), d(display);
  runGuarded([this, in, r, d](const base::Context& ctx) {
    return runGoalLoopWithRawDisplay(ctx, in, r, d);
  });
}

// Returns silently when a turn is already running, so the request is dropped rather than queued.
// The detached thread holds a shared_ptr to the controller, so the controller outlives the turn.
// This requires the controller to be owned by a shared_ptr.
void Controller::runGuarded(TurnBody body) {
  base::Context ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    running_ = true;
  }
  auto self = shared_from_this();
  try {
    std::thread([self, ctx, cancel, body = std::move(body)] {
      self->guardedThread(ctx, cancel, body);
    }).detach();
  } catch (...) {
    // No thread could be started: the turn never ran, so it must not stay "running".
    {
      std::lock_guard lock(mu_);
      running_ = false;
      cancel_ = nullptr;
    }
    cancel();
    // The exception is rethrown after the state is reset, so the caller still sees that the thread
    // could not start.
    throw;
  }
}

// Order: run the body, stop and join autosave, clear running_, emit kTurnDone, cancel. Clearing
// running_ before the emit lets a listener start the next turn as soon as it hears the first one
// is done.
void Controller::guardedThread(const base::Context& ctx, const base::CancelFunc& cancel,
                               const TurnBody& body) {
  // The autosave thread has a context of its own under the turn's, so that it is stopped
  // and joined before the turn is reported done.
  auto [saveCtx, stopAutosave] = base::WithCancel(ctx);
  std::thread autosave;
  try {
    autosave = std::thread(
        [self = shared_from_this(), saveCtx = saveCtx] { self->autosaveWhileRunning(saveCtx); });
  } catch (const std::system_error&) {
    // The turn runs without mid-turn saves; the save after it still happens.
  }
  base::Error err;
  std::exception_ptr crash;
  try {
    if (auto st = body(ctx); !st) err = st.error();
  } catch (...) {
    crash = std::current_exception();
  }
  stopAutosave();
  if (autosave.joinable()) autosave.join();
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cancel_ = nullptr;
  }
  event::Event done;
  done.Kind = event::Kind::kTurnDone;
  // A thrown exception takes precedence over a returned error. A successful body leaves err empty
  // before it is passed to explainError.
  done.Err = crash ? base::NewError("internal error: " + crashText(crash)) : explainError(err);
  try {
    emit(done);
  } catch (...) {
    // A sink that throws cannot be told anything more.
  }
  // Cancelling last releases the turn context even on success.
  cancel();
}

// A synchronous turn on the caller's thread. It shares running_ with async turns, so the two never
// overlap. On rejection, the fresh context is cancelled at once.
base::Status Controller::RunTurn(const base::Context& parent, std::string_view text) {
  auto [ctx, cancel] = base::WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    if (running_) {
      cancel();
      return base::Fail(base::NewError("turn already running"));
    }
    cancel_ = cancel;
    running_ = true;
  }
  // Resets running_ and cancels however the turn ends, including by exception.
  OnExit reset([this, cancel = cancel] {
    {
      std::lock_guard lock(mu_);
      running_ = false;
      cancel_ = nullptr;
    }
    cancel();
  });
  std::string t(text);
  return runGoalLoopWithRawDisplay(ctx, agent::Input(t), t, "");
}

// A leaner one-shot turn, with no composition, checkpoint, auto-plan, plan approval or goal
// continuation. Guards run in reverse order of declaration: the Stop hook fires first, then the
// snapshot.
base::Status Controller::Run(const base::Context& ctx, std::string_view text) {
  if (!runner_) return base::Fail(base::NewError("controller: no turn runner"));
  maybeSessionStart(ctx);
  base::Context turnCtx = agent::WithParentSession(ctx, parentSessionID());
  int64_t count = messageCount();
  OnExit save([this, count] { snapshotActivityIfChanged(count); });
  std::optional<int64_t> stopTurn;
  OnExit stop([&] {
    // hooks_ is only dereferenced when stopTurn is set, and promptSubmit sets it only when hooks_
    // exists and is enabled.
    if (stopTurn) hooks_->Stop(ctx, lastAssistantText(History()), *stopTurn);
  });
  bool blocked = false;
  stopTurn = promptSubmit(ctx, text, blocked);
  if (blocked) return {};
  return runner_->Run(turnCtx, agent::Input(std::string(text)));
}

void Controller::Cancel() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // The function is copied under the lock and called outside it. With no running turn, it is
    // null and nothing happens.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

// ---- Turn bodies ---------------------------------------------------------------------

base::Status Controller::runGoalLoopWithRaw(const base::Context& ctx, std::string_view text,
                                            std::string_view raw) {
  return runGoalLoopWithRawDisplay(ctx, agent::Input(std::string(text)), raw, "");
}

base::Status Controller::runGoalLoopWithRawDisplay(const base::Context& ctx,
                                                   const agent::Input& input, std::string_view raw,
                                                   std::string_view display) {
  if (auto st = runTurnWithRawDisplay(ctx, input, raw, display); !st) {
    // A failure after cancellation also stops any active goal. Other failures leave the goal for
    // the caller to handle.
    if (ctx.Done()) stopGoal("stopped");
    return st;
  }
  return continueGoal(ctx);
}

base::Status Controller::runTurnWithRawDisplay(const base::Context& ctx, const agent::Input& input,
                                               std::string_view raw, std::string_view) {
  if (!runner_) return base::Fail(base::NewError("controller: no turn runner"));
  maybeSessionStart(ctx);
  maybeAutoPlan(ctx, raw);
  base::Context turnCtx = agent::WithParentSession(ctx, parentSessionID());
  std::string composed = Compose(provider::ContentString(input));

  // Armed steps, run in this order however the body ends.
  int64_t count = messageCount();
  bool resetArmed = false;
  std::optional<int64_t> stopTurn;
  // On every exit: clear the plan auto-approve flag if approval armed it, fire the Stop hook for
  // an unblocked prompt, then save if messages changed.
  OnExit end([&] {
    if (resetArmed) {
      std::lock_guard lock(mu_);
      approvedPlanAutoApproveTools_ = false;
    }
    if (stopTurn) hooks_->Stop(ctx, lastAssistantText(History()), *stopTurn);
    snapshotActivityIfChanged(count);
  });

  // The checkpoint begins before the prompt hook, so a blocked prompt has still begun one.
  beginCheckpoint(composed);
  bool blocked = false;
  stopTurn = promptSubmit(ctx, composed, blocked);
  if (blocked) return {};
  if (auto st = runner_->Run(turnCtx, runnerInput(input, composed)); !st) return st;
  return approvePlan(turnCtx, resetArmed);
}

// Acts only in plan mode with non-empty last assistant text. A denied approval returns success and
// plan mode stays on.
base::Status Controller::approvePlan(const base::Context& ctx, bool& resetArmed) {
  {
    std::lock_guard lock(mu_);
    if (!planMode_) return {};
  }
  std::string plan = lastAssistantText(History());
  if (plan.empty()) return {};
  auto approved = RequestAlwaysAskApproval(ctx, "exit_plan_mode", "");
  if (!approved) return base::Fail(approved.error());
  if (!*approved) return {};
  SetPlanMode(false);
  std::string seed = seedPlanTodos(plan);
  {
    std::lock_guard lock(mu_);
    approvedPlanAutoApproveTools_ = true;
  }
  // Armed before the follow-up run, so the flag is cleared when the outer turn ends, even if that
  // run fails.
  resetArmed = true;
  if (auto st = runner_->Run(ctx, agent::Input(std::string(kPlanApprovedMessage))); !st) {
    return st;
  }
  completePlanTodos(seed);
  return {};
}

std::optional<int64_t> Controller::promptSubmit(const base::Context& ctx, std::string_view prompt,
                                                bool& blocked) {
  // turn_ advances only when hooks are enabled. A blocked prompt returns nullopt, so no Stop hook
  // fires for it.
  if (!hooks_ || !hooks_->Enabled()) return std::nullopt;
  int64_t t = 0;
  {
    std::lock_guard lock(mu_);
    t = ++turn_;
  }
  blocked = hooks_->PromptSubmit(ctx, prompt, t).Block;
  return blocked ? std::nullopt : std::optional<int64_t>(t);
}

void Controller::maybeSessionStart(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Fires SessionStart at most once per session. startFreshSession sets the flag itself for the
    // sessions it begins.
    if (startedOnce_) return;
    startedOnce_ = true;
  }
  if (hooks_) hooks_->SessionStart(ctx);
}

// ---- Plan mode -----------------------------------------------------------------------

void Controller::SetPlanMode(bool on) {
  {
    std::lock_guard lock(mu_);
    planMode_ = on;
  }
  if (executor_) executor_->SetPlanMode(on);
}

bool Controller::PlanMode() const {
  std::lock_guard lock(mu_);
  return planMode_;
}

void Controller::SetAutoPlan(std::string_view setting) {
  std::string v = normalizeAutoPlan(setting);
  std::lock_guard lock(mu_);
  autoPlan_ = std::move(v);
}

std::string Controller::AutoPlan() const {
  std::lock_guard lock(mu_);
  return autoPlan_;
}

// ---- Saving --------------------------------------------------------------------------

base::Status Controller::snapshot(bool activity) {
  // With activity false, this only ensures branch metadata exists before saving. With activity
  // true, it saves and then touches the metadata, which updates the UpdatedAt that
  // maybeColdResumePrune reads. Without an executor, a path or any content, it succeeds without
  // writing.
  std::string path = SessionPath();
  if (!executor_ || path.empty()) return {};
  auto session = executor_->Session();
  if (!session || !session->HasContent()) return {};
  if (!activity) {
    if (auto m = agent::EnsureBranchMeta(path); !m) return base::Fail(m.error());
    return agent::Save(*session, path);
  }
  if (auto st = agent::Save(*session, path); !st) return st;
  return agent::TouchBranchMeta(path);
}

void Controller::snapshotActivityIfChanged(int64_t count) {
  // Skips the save when no messages were added since count was taken.
  if (messageCount() <= count) return;
  if (auto st = snapshot(true); !st) {
    base::log::Warn("controller: activity snapshot", {base::log::Err(st.error())});
  }
}

void Controller::autosaveWhileRunning(const base::Context& ctx) {
  try {
    auto interval = AutosaveInterval();
    // A zero or negative interval falls back to 30 seconds. The loop saves once per interval until
    // the context ends.
    if (interval.count() <= 0) interval = std::chrono::seconds(30);
    while (!ctx.WaitFor(interval)) {
      if (auto st = snapshot(false); !st) {
        base::log::Warn("controller: mid-turn snapshot", {base::log::Err(st.error())});
      }
    }
  } catch (...) {
    // The autosave thread never ends the program; the turn goes on without it.
  }
}

}  // namespace tarnwick::control
