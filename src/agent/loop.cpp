// The turn loop of Run: step limit, steer messages, the model step, continuation of an
// interrupted stream, tool dispatch, the readiness audit, the executor nudge and the
// blank-answer guard.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/handoff.h"
#include "agent/step.h"
#include "base/text.h"

namespace tarnwick::agent {

namespace {

constexpr int kMaxBlankAnswers = 3;
// Readiness failures are never reset within a turn, so the third failed check ends it, even with
// tool rounds in between.
constexpr int kMaxReadinessFailures = 3;

constexpr std::string_view kSteerPreamble =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as "
    "additional guidance for the current task after completing the current step.]\n";

constexpr std::string_view kBlankRetry =
    "The previous assistant response finished without any visible answer text. Continue the "
    "same task now and provide a concise visible answer to the user. Do not send reasoning "
    "only.";

// Sent at most once per turn, and only on a handoff turn whose executor answers before using any
// tool.
constexpr std::string_view kExecutorNudge =
    "You are already in the executor phase. The planner's read-only limits do not apply to "
    "you: you may change files and run commands.\n\n"
    "Do not answer as the planner, and do not ask how to trigger the executor. Use your tools "
    "now to carry out the plan.\n\n"
    "If a write or command is blocked, name the specific blocker and ask for the approval or "
    "path you need.";

event::Event notice(event::Level level, std::string text) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = level;
  e.Text = std::move(text);
  return e;
}

// Runs fn when the scope ends, however it ends.
template <class F>
struct ScopeExit {
  F fn;
  ~ScopeExit() { fn(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

// Counters for one call of Run. continuations stays 0 or 1 because each step may be continued only
// once. shownPartial is passed to stream so the continuation knows which text was already shown.
struct Agent::TurnState {
  int steps = 0;
  int continuations = 0;
  std::string shownPartial;  // text of the interrupted answer being continued
  int blanks = 0;
  int readinessFailures = 0;
  int nudges = 0;
  bool toolsUsed = false;
  bool handoff = false;
};

void Agent::appendUser(std::string text) {
  provider::Message m;
  m.Role = std::string(provider::kRoleUser);
  m.Content = std::move(text);
  session_->Add(std::move(m));
}

void Agent::maybeCompact(const base::Context& ctx,
                         const std::shared_ptr<const provider::Usage>& u) {
  if (maybeCompact_) maybeCompact_(ctx, u);
}

ReadinessVerdict Agent::finalReadinessCheck() {
  return readinessCheck_ ? readinessCheck_() : ReadinessVerdict{};
}

// Takes the result by value, so the caller's StepResult keeps its text. An answer that is blank
// after trimming, such as reasoning alone, adds no message.
void Agent::keepPartialAnswer(StepResult r) {
  if (base::TrimSpace(r.Text).empty()) return;
  provider::Message m;
  m.Role = std::string(provider::kRoleAssistant);
  m.Content = std::move(r.Text);
  m.ReasoningContent = std::move(r.Reasoning);
  m.ReasoningSignature = std::move(r.Signature);
  session_->Add(std::move(m));
}

// The retry event reports attempt 1 of 1 because Run allows only one continuation per step.
void Agent::continueInterrupted(const StepResult& r) {
  keepPartialAnswer(r);
  appendUser(streamRecoveryMessage(r.ToolCallSeen, r.Text));
  event::Event e;
  e.Kind = event::Kind::kRetry;
  e.RetryAttempt = 1;
  e.RetryMax = 1;
  emit(std::move(e));
}

base::Status Agent::Run(const base::Context& ctx, const Input& input) {
  {
    // Resets steerConsumed_ under steerMu_ at the start of each turn.
    std::lock_guard lock(steerMu_);
    steerConsumed_ = false;
  }
  evidence_.Reset();
  repeatSuccessCounts_.reset();
  // Clears the steer queue however Run returns, so steers that were queued but never used do not
  // carry into the next turn.
  ScopeExit cleanup{[this] { clearSteerQueue(); }};

  emit(event::Event{});
  provider::Message user;
  user.Role = std::string(provider::kRoleUser);
  user.Content = input;
  session_->Add(std::move(user));

  TurnState t;
  // A turn counts as a handoff only when the guard is on and the input text contains the handoff
  // title.
  t.handoff = executorHandoffGuard_ &&
              provider::ContentString(input).find(kHandoffTitle) != std::string::npos;

  for (;;) {
    // With maxSteps_ = 5, five completed steps make the sixth pass fail. A limit of 0 or less
    // disables the check.
    if (maxSteps_ > 0 && t.steps >= maxSteps_) {
      return base::Fail(base::NewError(fmt::format(
          "paused after {} tool-call rounds ({}) — the work so far is saved; send another "
          "message to continue, or set {} higher or to 0 for no limit",
          maxSteps_, maxStepsKey_, maxStepsKey_)));
    }
    // Any pending steer is added as a user message before each model step, so the model sees it on
    // its next call.
    if (auto steer = consumeSteer()) {
      appendUser(std::string(kSteerPreamble) + *steer);
      event::Event e;
      e.Kind = event::Kind::kSteer;
      e.Text = std::move(*steer);
      emit(std::move(e));
    }

    StepResult r = stream(ctx, t.steps + 1, t.continuations > 0 ? t.shownPartial : "");
    if (r.Err) {
      if (r.Cut) {  // an oversized answer ends the turn, kept as cut
        base::Error err = r.Err;
        keepPartialAnswer(std::move(r));
        return base::Fail(err);
      }
      // Two cases end the turn: an error that is not an interruption, and a second interruption
      // within the same step. For example, the first interruption sets continuations to 1 and
      // retries; the next one fails.
      if (!r.Interrupted || t.continuations > 0) return base::Fail(r.Err);
      continueInterrupted(r);
      // r still holds its text here because continueInterrupted passed a copy to
      // keepPartialAnswer.
      t.shownPartial = r.Text;
      ++t.continuations;
      continue;
    }

    completeStep(r);
    base::Status out;
    if (afterAnswer(ctx, t, r, out) == Next::kReturn) return out;
    // Reset only after a completed step, so each step gets its own single continuation.
    t.continuations = 0;
    ++t.steps;
  }
}

Agent::Next Agent::afterAnswer(const base::Context& ctx, TurnState& t, const StepResult& r,
                               base::Status& out) {
  if (r.Calls.empty()) return afterFinalAnswer(ctx, t, r, out);
  std::vector<std::string> results = executeBatch(ctx, r.Calls);
  // results lines up with r.Calls by index, so one tool message per call is added in call order,
  // each carrying that call's ID and name.
  for (size_t i = 0; i < r.Calls.size(); ++i) {
    provider::Message m;
    m.Role = std::string(provider::kRoleTool);
    m.Content = std::move(results[i]);
    m.ToolCallID = r.Calls[i].ID;
    m.Name = r.Calls[i].Name;
    session_->Add(std::move(m));
  }
  maybeCompact(ctx, r.Usage);
  // A tool round clears the blank-answer count, so only blank answers in a row end the turn.
  t.blanks = 0;
  t.toolsUsed = true;
  return Next::kContinue;
}

Agent::Next Agent::afterFinalAnswer(const base::Context& ctx, TurnState& t,
                                    const StepResult& r, base::Status& out) {
  // Readiness is checked before the answer text, so a blocked check asks for more tool calls even
  // when the answer is blank.
  ReadinessVerdict verdict = finalReadinessCheck();
  if (!verdict.Failure.empty()) {
    ++t.readinessFailures;
    if (t.readinessFailures >= kMaxReadinessFailures) {
      event::RecordReadinessAudit(sink_, verdict.audit(event::kAuditErrored, false));
      out = base::Fail(base::NewError(fmt::format("final-answer readiness failed {} times: {}",
                                                  t.readinessFailures, verdict.Failure)));
      return Next::kReturn;
    }
    event::RecordReadinessAudit(sink_, verdict.audit(event::kAuditBlocked, false));
    emit(notice(event::Level::kWarning, "final-answer readiness blocked: " + verdict.Failure));
    appendUser(
        "Host final-answer readiness check failed. Before giving a final answer, address the "
        "missing host-observable receipts: " +
        verdict.Failure + ". Run the required tool calls, then answer when readiness is satisfied.");
    maybeCompact(ctx, r.Usage);
    return Next::kContinue;
  }

  if (!base::TrimSpace(r.Text).empty()) {
    if (t.handoff && !t.toolsUsed && t.nudges == 0) {
      emit(notice(event::Level::kWarning,
                  "executor answered without taking any action; nudging it to use its tools"));
      appendUser(std::string(kExecutorNudge));
      maybeCompact(ctx, r.Usage);
      ++t.nudges;
      return Next::kContinue;
    }
    // The allowed audit records whether earlier checks in this turn had blocked.
    if (verdict.Applies) {
      event::RecordReadinessAudit(sink_,
                                  verdict.audit(event::kAuditAllowed, t.readinessFailures > 0));
    }
    // Steers still queued keep the turn going, so the next pass adds them and asks the model
    // again.
    if (steerQueueLen() == 0) {
      out = {};
      return Next::kReturn;
    }
    return Next::kContinue;
  }

  ++t.blanks;
  if (t.blanks >= kMaxBlankAnswers) {
    out = base::Fail(base::NewError(
        fmt::format("model finished without a visible final answer {} times", t.blanks)));
    return Next::kReturn;
  }
  emit(notice(event::Level::kWarning,
              emptyFinalNotice(prov_->Name(), r.Usage.get(), r.Reasoning.size())));
  appendUser(std::string(kBlankRetry));
  maybeCompact(ctx, r.Usage);
  return Next::kContinue;
}

}  // namespace tarnwick::agent
