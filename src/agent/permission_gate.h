// The permission gate as the agent's Gate: the composition root builds a
// permission::Gate from the configuration (with the controller as its approver, or
// none) and hands it to the agent through this adapter.
#pragma once

#include <memory>
#include <string_view>

#include "agent/interfaces.h"
#include "permission/gate.h"

namespace tarnwick::agent {

/// Forwards every check to the permission gate unchanged. Thread-safe as the gate is.
class PermissionGate final : public Gate {
 public:
  explicit PermissionGate(std::shared_ptr<permission::Gate> gate) : gate_(std::move(gate)) {}
  GateResult Check(const base::Context& ctx, std::string_view tool, std::string_view args,
                   bool readOnly) override;
  const std::shared_ptr<permission::Gate>& Permission() const { return gate_; }

 private:
  std::shared_ptr<permission::Gate> gate_;
};

/// The agent's gate for a permission gate; empty for an empty one (every call allowed).
std::shared_ptr<Gate> NewPermissionGate(std::shared_ptr<permission::Gate> gate);

}  // namespace tarnwick::agent
