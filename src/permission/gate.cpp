#include "permission/gate.h"

#include "permission/bash.h"

namespace tarnwick::permission {

Gate::Gate(Policy policy, std::shared_ptr<Approver> approver)
    : policy_(std::make_shared<const Policy>(std::move(policy))), approver_(std::move(approver)) {}

CheckResult Gate::Check(const base::Context& ctx, std::string_view tool, std::string_view argsJSON,
                        bool readOnly) {
  std::string subject = Subject(argsJSON);
  if (tool == "bash" && !readOnly) readOnly = isReadOnlyBashSubject(subject);
  std::shared_ptr<const Policy> policy = snapshot();
  switch (policy->DecideSubject(tool, readOnly, subject)) {
    case Decision::kAllow:
      return {.Allowed = true};
    case Decision::kDeny:
      return {.Reason = std::string(kDeniedReason)};
    case Decision::kAsk:
      break;
  }
  if (!approver_) return {.Reason = std::string(kNoApproverReason)};
  auto answer = approver_->Approve(ctx, tool, subject, argsJSON);
  if (!answer) return {.Reason = std::string(kAbortedReason), .Err = answer.error()};
  if (!answer->Allow) return {.Reason = std::string(kDeclinedReason)};
  if (answer->Remember && onRemember_) remember(tool);
  return {.Allowed = true};
}

std::shared_ptr<const Policy> Gate::snapshot() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void Gate::remember(std::string_view tool) {
  onRemember_(tool);
  auto rule = ParseRule(tool);
  if (!rule) return;
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Policy>(*policy_);
  next->Allow.push_back(std::move(*rule));
  policy_ = std::move(next);
}

std::shared_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver) {
  return std::make_shared<Gate>(std::move(policy), std::move(approver));
}

}  // namespace tarnwick::permission
