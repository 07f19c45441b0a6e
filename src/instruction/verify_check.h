// Host checks: verification commands that the project's instruction documents require,
// carried to tools in the call context.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace tarnwick::instruction {

/// One host check: a command and where it is declared (Line counts from 1 within the
/// declaring document's body).
struct VerifyCheck {
  std::string Command;
  std::string SourcePath;
  int64_t Line = 0;
  bool operator==(const VerifyCheck&) const = default;
};

namespace detail {
inline const base::ContextKey<std::vector<VerifyCheck>> kChecksKey{"verify-checks"};
}

/// A context carrying a copy of checks; ctx itself when checks is empty.
inline base::Context WithChecks(const base::Context& ctx, std::vector<VerifyCheck> checks) {
  if (checks.empty()) return ctx;
  return ctx.WithValue(detail::kChecksKey, std::move(checks));
}

/// A copy of the checks ctx carries, or an empty list.
inline std::vector<VerifyCheck> FromContext(const base::Context& ctx) {
  const auto* checks = ctx.Value(detail::kChecksKey);
  return checks ? *checks : std::vector<VerifyCheck>{};
}

}  // namespace tarnwick::instruction
