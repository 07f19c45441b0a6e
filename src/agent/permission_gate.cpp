/*
 * Wraps a permission::Gate as the agent's Gate, copying each check's allowed flag, reason and
 * error into a GateResult.
 */
#include "agent/permission_gate.h"

namespace tarnwick::agent {

GateResult PermissionGate::Check(const base::Context& ctx, std::string_view tool,
                                 std::string_view args, bool readOnly) {
  permission::CheckResult r = gate_->Check(ctx, tool, args, readOnly);
  return GateResult{r.Allowed, std::move(r.Reason), std::move(r.Err)};
}

std::shared_ptr<Gate> NewPermissionGate(std::shared_ptr<permission::Gate> gate) {
  // An empty gate gives an empty agent gate rather than an adapter that would call through a null
  // pointer.
  if (!gate) return nullptr;
  return std::make_shared<PermissionGate>(std::move(gate));
}

}  // namespace tarnwick::agent
