// Approvals, questions and the tool approval mode: the interactive gate whose approver is
// the controller, approval and question requests that wait for the front end's answer,
// and the answers' effects (session grants, rules saved through the remember callback).
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "agent/permission_gate.h"
#include "base/text.h"
#include "control/controller.h"
#include "hook/runner.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "permission/bash.h"
#include "permission/gate.h"

namespace tarnwick::control {

namespace {

// The plan-approval tool: yolo mode, an approved plan, a mode switch and session or remembered
// rules never let it through, so the user always answers it.
constexpr std::string_view kExitPlanMode = "exit_plan_mode";

/// Removes the pending request id from its map under the lock and returns it (empty when
/// unknown), so that at most one answer ever reaches its reply queue.
template <class Map>
typename Map::mapped_type takePending(std::mutex& mu, Map& pending, std::string_view id) {
  // The entry is erased under the lock before anyone sends on it. A second Approve with the same
  // id, or an answer racing a mode-switch drain, therefore finds nothing and cannot reach the
  // reply queue twice.
  std::lock_guard lock(mu);
  auto it = pending.find(std::string(id));
  if (it == pending.end()) return nullptr;
  auto p = std::move(it->second);
  pending.erase(it);
  return p;
}

// Trims and lowercases before matching, so " Full " gives "yolo". Any unrecognised or empty value
// falls back to "ask".
std::string normalizeToolApprovalMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "auto" || m == "allow" || m == "approve") return "auto";
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return "yolo";
  return "ask";
}

}  // namespace

// autoDrain is fixed when the request is made: true when switching to "auto" would let this tool
// and subject through.
struct Controller::pendingApproval {
  std::string tool;
  std::string subject;
  bool autoDrain = false;
  // Neither a mode switch nor a session grant answers it, and no answer records anything:
  // the plan approval and the always-ask form.
  bool alwaysAsk = false;
  // Capacity 1, so the single TrySend from Approve or from a mode-switch drain never blocks, and
  // the waiter receives exactly one reply.
  base::Channel<approvalReply> reply{1};
};

struct Controller::pendingAsk {
  std::vector<event::AskQuestion> questions;
  base::Channel<std::vector<event::AskAnswer>> reply{1};
};

/// The permission gate's approver: forwards to the controller while it lives (the agent
/// holds the gate, and the controller the agent).
class Controller::gateApprover final : public permission::Approver {
 public:
  explicit gateApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  std::expected<permission::ApproveResult, base::Error> Approve(const base::Context& ctx,
                                                                std::string_view tool,
                                                                std::string_view subject,
                                                                std::string_view) override {
    // The gate holds only a weak reference. Once the controller is gone, every approval fails
    // instead of waiting.
    auto c = c_.lock();
    if (!c) return base::Fail(base::NewError("controller closed"));
    {
      std::lock_guard lock(c->mu_);
      // Checked under mu_ before requestApproval, which repeats the check itself after taking its
      // own lock.
      if (c->approvalBypassAllowsLocked(tool)) return permission::ApproveResult{true, false};
    }
    auto r = c->requestApproval(ctx, tool, subject);
    if (!r) return base::Fail(r.error());
    return permission::ApproveResult{*r, false};
  }

 private:
  std::weak_ptr<Controller> c_;
};

/// The gate installed on the executor once. A mode switch replaces the permission gate it
/// forwards to, so a switch during a running turn never races with the agent's reads.
class Controller::InteractiveGate final : public agent::Gate {
 public:
  void Set(std::shared_ptr<agent::Gate> g) {
    std::lock_guard lock(mu_);
    inner_ = std::move(g);
  }
  // The inner gate is copied under the lock and called outside it. A Set during a long Check
  // therefore neither waits for nor disturbs the check in flight. With no inner gate yet, every
  // call is allowed.
  agent::GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args,
                          bool readOnly) override {
    std::shared_ptr<agent::Gate> g;
    {
      std::lock_guard lock(mu_);
      g = inner_;
    }
    if (!g) return agent::GateResult{true, "", {}};
    return g->Check(ctx, tool, args, readOnly);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<agent::Gate> inner_;
};

/// The executor's asker: forwards to the controller while it lives.
class AskerAdapter final : public agent::Asker {
 public:
  explicit AskerAdapter(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  std::expected<std::vector<event::AskAnswer>, base::Error> Ask(
      const base::Context& ctx, const std::vector<event::AskQuestion>& questions) override {
    auto c = c_.lock();
    if (!c) return base::Fail(base::NewError("controller closed"));
    return c->Ask(ctx, questions);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// ---- The interactive gate ------------------------------------------------------------

std::shared_ptr<agent::Gate> Controller::newInteractiveGate() {
  // A copy of the construction policy. Only its default mode follows the approval mode: Allow for
  // "auto" and "yolo", Ask otherwise.
  permission::Policy p = policy_;
  std::string mode = ToolApprovalMode();
  p.Mode = (mode == "auto" || mode == "yolo") ? permission::Decision::kAllow
                                              : permission::Decision::kAsk;
  auto gate = permission::NewGate(std::move(p), std::make_shared<gateApprover>(weak_from_this()));
  auto remember = onRemember_;
  // The callback's RememberResult is discarded on this path. Only applyAnswer reports remember
  // results as events.
  gate->SetOnRemember([remember](std::string_view tool) {
    if (remember) remember(std::string(tool));
  });
  return agent::NewPermissionGate(std::move(gate));
}

void Controller::refreshInteractiveGate() {
  if (!executor_) return;
  // Built before taking mu_, because newInteractiveGate reads ToolApprovalMode, which locks the
  // non-recursive mu_.
  auto inner = newInteractiveGate();
  std::shared_ptr<InteractiveGate> gate;
  bool install = false;
  {
    std::lock_guard lock(mu_);
    if (!interactiveGate_) {
      interactiveGate_ = std::make_shared<InteractiveGate>();
      install = true;
    }
    gate = interactiveGate_;
  }
  gate->Set(std::move(inner));
  // Only the first call installs the wrapper on the executor, outside mu_. Later calls just swap
  // what the installed wrapper forwards to.
  if (install) executor_->SetGate(gate);
}

void Controller::EnableInteractiveApproval() {
  if (!executor_) return;
  refreshInteractiveGate();
  executor_->SetAsker(std::make_shared<AskerAdapter>(weak_from_this()));
}

// ---- Modes ---------------------------------------------------------------------------

void Controller::SetToolApprovalMode(std::string_view mode) {
  std::string m = normalizeToolApprovalMode(mode);
  std::vector<base::Channel<approvalReply>> released;
  {
    // The mode change and the drain share one lock hold. A request registered afterwards sees the
    // new mode in its covered() check, and no request is registered between the two.
    std::lock_guard lock(mu_);
    toolApprovalMode_ = m;
    released = drainApprovalsLocked();
  }
  refreshInteractiveGate();
  // Replies are sent after the gate is rebuilt and outside mu_. Released requests are allowed
  // once, with no session grant and nothing persisted.
  for (auto& reply : released) reply.TrySend(approvalReply{true, false, false});
}

std::vector<base::Channel<Controller::approvalReply>> Controller::drainApprovalsLocked() {
  std::vector<base::Channel<approvalReply>> out;
  // Example: switching to "auto" releases only requests with autoDrain set; switching to "yolo"
  // releases every request. In both modes, always-ask requests and exit_plan_mode stay pending
  // until the user answers them.
  if (toolApprovalMode_ == "ask") return out;
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    const auto& p = *it->second;
    bool release =
        !p.alwaysAsk && p.tool != kExitPlanMode && (toolApprovalMode_ == "yolo" || p.autoDrain);
    if (release) {
      out.push_back(p.reply);
      it = approvals_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::string Controller::ToolApprovalMode() const {
  std::lock_guard lock(mu_);
  return toolApprovalMode_;
}

// ---- Tests under the state lock ------------------------------------------------------

bool Controller::approvalBypassAllowsLocked(std::string_view tool) const {
  if (tool == kExitPlanMode) return false;
  // True in "yolo" mode, or after a plan was approved with automatic tool approval.
  return toolApprovalMode_ == "yolo" || approvedPlanAutoApproveTools_;
}

bool Controller::sessionGrantAllowsLocked(std::string_view tool, std::string_view subject) const {
  // Session grants are rules from SessionGrantRuleForScope; a single match is enough.
  for (const auto& rule : granted_) {
    if (permission::RuleMatchesString(rule, tool, subject)) return true;
  }
  return false;
}

bool Controller::autoApprovalWouldAllowLocked(std::string_view tool,
                                              std::string_view subject) const {
  if (tool == kExitPlanMode) return false;
  permission::Policy p = policy_;
  // Asks what the policy would decide for this tool and subject if its default mode were Allow.
  p.Mode = permission::Decision::kAllow;
  return p.DecideSubject(tool, false, subject) == permission::Decision::kAllow;
}

// ---- Requests ------------------------------------------------------------------------

std::expected<bool, base::Error> Controller::requestApproval(const base::Context& ctx,
                                                             std::string_view tool,
                                                             std::string_view subject) {
  return requestApprovalImpl(ctx, tool, subject, false);
}

std::expected<bool, base::Error> Controller::RequestAlwaysAskApproval(const base::Context& ctx,
                                                                      std::string_view tool,
                                                                      std::string_view subject) {
  return requestApprovalImpl(ctx, tool, subject, true);
}

std::expected<bool, base::Error> Controller::requestApprovalImpl(const base::Context& ctx,
                                                                 std::string_view tool,
                                                                 std::string_view subject,
                                                                 bool alwaysAsk) {
  // The lambda reads fields guarded by mu_, so it is called only with mu_ held.
  auto covered = [&] {
    return !alwaysAsk &&
           (approvalBypassAllowsLocked(tool) || sessionGrantAllowsLocked(tool, subject));
  };
  {
    std::lock_guard lock(mu_);
    if (covered()) return true;
  }
  // promptMu_ is held through the whole wait, so the front end sees at most one approval or
  // question at a time. mu_ is released before taking it, which keeps the promptMu_-before-mu_
  // order.
  std::lock_guard prompt(promptMu_);
  std::string id;
  auto pending = std::make_shared<pendingApproval>();
  {
    std::lock_guard lock(mu_);
    // A session answer to another request may have granted this call meanwhile.
    if (covered()) return true;
    // One counter serves approvals and questions alike, so ids are unique across both maps: "1",
    // "2" and so on.
    id = std::to_string(++nextID_);
    pending->tool = std::string(tool);
    pending->subject = std::string(subject);
    pending->alwaysAsk = alwaysAsk;
    pending->autoDrain = !alwaysAsk && autoApprovalWouldAllowLocked(tool, subject);
    approvals_[id] = pending;
  }
  event::Event e;
  e.Kind = event::Kind::kApprovalRequest;
  e.Approval = event::Approval{id, std::string(tool), std::string(subject)};
  emit(e);
  // The notification hook runs on a detached thread that holds its own copy of the runner pointer.
  // Its exceptions are swallowed, and it never delays the wait below.
  if (hooks_ && hooks_->Enabled()) {
    std::string message = "approval needed: " + std::string(tool);
    if (!subject.empty()) message += " " + std::string(subject);
    try {
      std::thread([hooks = hooks_, ctx, message] {
        try {
          hooks->Notification(ctx, message);
        } catch (...) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread for it the notification is skipped; the request still waits.
    }
  }
  auto got = pending->reply.Recv(ctx);
  // A context end yields its error; a closed channel yields an empty value and "approval closed".
  // The entry is erased so a late Approve is ignored. When Approve or a drain already took it, the
  // erase does nothing.
  if (!got || !got->has_value()) {
    std::lock_guard lock(mu_);
    approvals_.erase(id);
    return base::Fail(got ? base::NewError("approval closed") : got.error());
  }
  const approvalReply& a = **got;
  // Answers to always-ask requests and to exit_plan_mode are returned but never recorded as grants
  // or rules.
  bool recordable = !alwaysAsk && tool != kExitPlanMode;
  // A denial records nothing, whatever its session or persist flags.
  if (a.allow) applyAnswer(tool, subject, recordable, a);
  return a.allow;
}

void Controller::applyAnswer(std::string_view tool, std::string_view subject, bool recordable,
                             const approvalReply& a) {
  if (!recordable) return;
  if (a.session) {
    std::lock_guard lock(mu_);
    // The grant holds for the rest of this controller's life and is consulted by later covered()
    // checks, including those of requests already waiting on promptMu_.
    granted_.insert(permission::SessionGrantRuleForScope(tool, subject));
  }
  if (a.persist && onRemember_) {
    // The remember callback runs outside mu_, and its outcome becomes one notice or warning.
    emitRememberResult(onRemember_(permission::RememberRuleForScope(tool, subject)));
  }
}

void Controller::emitRememberResult(const RememberResult& r) const {
  const auto& msg = i18n::Active();
  // Precedence: an error warns; a rule saved to an untrusted project's file, a saved rule, and an
  // existing covering rule each give a notice. When none of these holds, nothing is shown.
  if (r.Err) {
    warning(i18n::Format(msg.PermissionSaveFailedFmt, r.Rule, r.Err));
  } else if (r.Saved && r.AwaitsTrust) {
    notice(i18n::Format(msg.PermissionSavedUntrustedFmt, r.Path, r.Rule));
  } else if (r.Saved) {
    notice(i18n::Format(msg.PermissionSavedFmt, r.Path, r.Rule));
  } else if (!base::TrimSpace(r.CoveredBy).empty()) {
    notice(i18n::Format(msg.PermissionAlreadyAllowedFmt, r.Path, r.CoveredBy));
  }
}

void Controller::Approve(std::string_view id, bool allow, bool session, bool persist) {
  // Unknown or already-answered ids are ignored.
  if (auto p = takePending(mu_, approvals_, id)) {
    p->reply.TrySend(approvalReply{allow, session, persist});
  }
}

// ---- Questions -----------------------------------------------------------------------

std::expected<std::vector<event::AskAnswer>, base::Error> Controller::Ask(
    const base::Context& ctx, const std::vector<event::AskQuestion>& questions) {
  // Questions share promptMu_ with approvals, so a question waits for any approval on screen and
  // the reverse.
  std::lock_guard prompt(promptMu_);
  std::string id;
  auto pending = std::make_shared<pendingAsk>();
  pending->questions = questions;
  {
    std::lock_guard lock(mu_);
    id = std::to_string(++nextID_);
    asks_[id] = pending;
  }
  event::Event e;
  e.Kind = event::Kind::kAskRequest;
  e.Ask = event::Ask{id, questions};
  emit(e);
  auto got = pending->reply.Recv(ctx);
  // Fails like an approval wait: the context's error, or "question closed" when the channel is
  // closed empty. The entry is dropped so late answers are ignored.
  if (!got || !got->has_value()) {
    std::lock_guard lock(mu_);
    asks_.erase(id);
    return base::Fail(got ? base::NewError("question closed") : got.error());
  }
  return std::move(**got);
}

void Controller::AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) {
  // The answers are moved into the one-slot reply queue of the waiting Ask.
  if (auto p = takePending(mu_, asks_, id)) p->reply.TrySend(std::move(answers));
}

}  // namespace tarnwick::control
