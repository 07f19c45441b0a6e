// The permission gate: the check before every tool call. It applies the policy, treats
// plain read-only shell commands as read-only, and asks its approver when the policy says
// ask; without an approver such a call is refused.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "permission/policy.h"

namespace tarnwick::permission {

/// The refusal texts that the model receives in place of the tool's result.
inline constexpr std::string_view kDeniedReason =
    "denied by permission policy — this tool/command is on the deny list. Do not retry it; "
    "choose another approach or stop and explain.";
inline constexpr std::string_view kDeclinedReason =
    "the user declined this tool call — do not retry it; ask how they would like to proceed "
    "or choose another approach.";
inline constexpr std::string_view kAbortedReason = "approval aborted";
/// A gate without an approver (the one-shot run, sub-agents, the planner) has nobody to
/// ask, and an unasked "ask" must never run.
inline constexpr std::string_view kNoApproverReason =
    "this call needs approval, but no approval is available here — do not retry it; choose "
    "another approach or stop and explain.";

/// The user's answer to one approval request.
struct ApproveResult {
  bool Allow = false;
  bool Remember = false;  // allow every later call of this tool (not for an ambiguous call)
};

/// Who is asked when the policy says ask: the session controller, which shows the request
/// to the user and waits for the answer. Approve runs on the calling thread, may block
/// until the user answers, and must return the context's error when ctx ends first. The
/// subject is the call's subject; for a call whose arguments name several (Subjects), it
/// is all of them, one per line.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual std::expected<ApproveResult, base::Error> Approve(const base::Context& ctx,
                                                            std::string_view tool,
                                                            std::string_view subject,
                                                            std::string_view argsJSON) = 0;
};

/// The answer of Check: on Allowed the reason is empty and Err is empty. Err is set only
/// when asking failed; Reason is then "approval aborted".
struct CheckResult {
  bool Allowed = false;
  std::string Reason;
  base::Error Err;
};

/// The permission gate of one agent. Check may be called from several threads at once;
/// SetOnRemember belongs to set-up, before the first Check.
class Gate {
 public:
  Gate(Policy policy, std::shared_ptr<Approver> approver);

  /// Decides one call. readOnly is the tool's own declaration; for "bash" a plain
  /// read-only command counts as read-only too.
  CheckResult Check(const base::Context& ctx, std::string_view tool, std::string_view argsJSON,
                    bool readOnly);

  /// Told the tool name when the user approved a call and asked to remember it; without it
  /// remember answers are ignored.
  void SetOnRemember(std::function<void(std::string_view tool)> fn) { onRemember_ = std::move(fn); }

  /// A copy of the current policy, including the tools remembered so far.
  Policy CurrentPolicy() const { return *snapshot(); }
  const std::shared_ptr<Approver>& GetApprover() const { return approver_; }

 private:
  std::shared_ptr<const Policy> snapshot() const;
  void remember(std::string_view tool);

  // Copy-on-write: a check works on a snapshot, a remember step publishes a new policy.
  // The mutex guards only the pointer, never a decision or a question to the user.
  mutable std::mutex mu_;
  std::shared_ptr<const Policy> policy_;
  std::shared_ptr<Approver> approver_;
  std::function<void(std::string_view)> onRemember_;
};

/// A gate with that policy and approver (none: ask decisions refuse with
/// kNoApproverReason) and no remember callback.
std::shared_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver);

}  // namespace tarnwick::permission
