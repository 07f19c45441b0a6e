#include "permission/gate.h"

#include "permission/bash.h"

namespace tarnwick::permission {
namespace {

// What the user is asked about: the one subject, or, when the arguments name several,
// all of them one per line, so the target the tool acts on is always shown. A line break
// also keeps any rule derived from the text to that literal text (never a command prefix).
std::string shownSubject(const std::vector<std::string>& subjects) {
  std::string out;
  for (const std::string& s : subjects) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

}  // namespace

Gate::Gate(Policy policy, std::shared_ptr<Approver> approver)
    : policy_(std::make_shared<const Policy>(std::move(policy))), approver_(std::move(approver)) {}

CheckResult Gate::Check(const base::Context& ctx, std::string_view tool, std::string_view argsJSON,
                        bool readOnly) {
  std::vector<std::string> subjects = Subjects(argsJSON);
  if (tool == "bash" && !readOnly) {
    readOnly = isReadOnlyBashSubject(subjects.empty() ? std::string() : subjects.front());
  }
  std::shared_ptr<const Policy> policy = snapshot();
  switch (policy->DecideSubjects(tool, readOnly, subjects)) {
    case Decision::kAllow:
      return {.Allowed = true};
    case Decision::kDeny:
      return {.Reason = std::string(kDeniedReason)};
    case Decision::kAsk:
      break;
  }
  if (!approver_) return {.Reason = std::string(kNoApproverReason)};
  auto answer = approver_->Approve(ctx, tool, shownSubject(subjects), argsJSON);
  if (!answer) return {.Reason = std::string(kAbortedReason), .Err = answer.error()};
  if (!answer->Allow) return {.Reason = std::string(kDeclinedReason)};
  // Remembering stores a rule for every call of the tool. For a call that names several
  // subjects the user could not tell which one the tool acts on, so it is allowed this
  // once and nothing is stored.
  const bool ambiguous = subjects.size() > 1;
  if (answer->Remember && onRemember_ && !ambiguous) remember(tool);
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
