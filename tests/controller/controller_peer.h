// Access to controller state that the tests check but no front end reads.
#pragma once

#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "control/controller.h"

namespace tarnwick::control {

// Reads private Controller members, so it compiles only as a friend of Controller; each getter
// takes the controller's mutex so the read cannot race a turn thread that writes the same field.
class ControllerTestPeer {
 public:
  static int64_t GoalTurns(Controller& c) {
    std::lock_guard lock(c.mu_);
    return c.goalTurns_;
  }
  static bool PlanAutoApprove(Controller& c) {
    std::lock_guard lock(c.mu_);
    return c.approvedPlanAutoApproveTools_;
  }
  static size_t PendingApprovals(Controller& c) {
    std::lock_guard lock(c.mu_);
    return c.approvals_.size();
  }
  // Returns the grants by value, copied under the lock, so the caller can inspect the set after
  // the lock is released.
  static std::set<std::string> Granted(Controller& c) {
    std::lock_guard lock(c.mu_);
    return c.granted_;
  }
  // Calls the private approval path directly and returns its result unchanged.
  static std::expected<bool, base::Error> RequestApproval(Controller& c, const base::Context& ctx,
                                                          std::string_view tool,
                                                          std::string_view subject) {
    return c.requestApproval(ctx, tool, subject);
  }
  static std::string Compose(Controller& c, std::string_view text) { return c.Compose(text); }
  // Runs the goal step that normally follows a turn.
  static bool AdvanceGoal(Controller& c) { return c.advanceGoalAfterTurn(); }
};

}  // namespace tarnwick::control
