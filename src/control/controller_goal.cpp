// Goal mode: the loop of continuation turns after a turn, the decision after each turn,
// the goal state and the /goal command.
#include "base/text.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/goal_text.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::control {

// The markers named here are what advanceGoalAfterTurn parses from the last assistant text.
const std::string_view kGoalContinuationPrompt =
    "Continue pursuing the active goal. If it is complete, provide the concise final result "
    "and end with [goal:complete]. If it is truly blocked on a user-owned decision after "
    "trying sensible defaults, end with [goal:blocked:<short reason>]. Otherwise do the next "
    "useful work and end with [goal:continue].";

const std::string_view kGoalStartPrompt = "Start pursuing the active goal now.";

namespace {
// 50 counts every turn since the goal was set; 3 counts consecutive blocked replies whose reasons
// sameGoalBlock treats as the same.
constexpr int64_t kGoalTurnLimit = 50;
constexpr int64_t kGoalBlockLimit = 3;
constexpr std::string_view kGoalLimitReached = "goal continuation limit reached";
}  // namespace

// Each pass first lets advanceGoalAfterTurn record the turn just finished and decide whether to go
// on. Cancellation is checked before every new turn and marks the goal stopped. A failed turn
// returns its status, and sets "stopped" only when the failure came from cancellation.
base::Status Controller::continueGoal(const base::Context& ctx) {
  while (advanceGoalAfterTurn()) {
    if (ctx.Done()) {
      stopGoal("stopped");
      return base::Fail(ctx.Err());
    }
    std::string prompt(kGoalContinuationPrompt);
    if (auto st = runTurnWithRawDisplay(ctx, agent::Input(prompt), prompt, ""); !st) {
      if (ctx.Done()) stopGoal("stopped");
      return st;
    }
  }
  return {};
}

bool Controller::advanceGoalAfterTurn() {
  // The marker is parsed before taking mu_, so History is not read under the controller lock.
  auto marker = parseGoalStatusMarker(lastAssistantText(History()));
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (base::TrimSpace(goal_).empty() || goalStatus_ != kGoalStatusRunning) return false;
    ++goalTurns_;
    if (marker && marker->status == "blocked") {
      std::string reason = cleanGoalBlockReason(marker->reason);
      if (reason.empty()) reason = "blocked";
      // For example, blocked(A), blocked(A), blocked(A) blocks the goal on the third turn.
      // blocked(A), blocked(B) restarts the count at 1 for B, and a continue reply resets it to 0.
      if (sameGoalBlock(goalBlock_, reason)) {
        ++goalBlocks_;
      } else {
        goalBlocks_ = 1;
        goalBlock_ = reason;
      }
      if (goalBlocks_ >= kGoalBlockLimit) {
        goalStatus_ = "blocked";
        text = "goal blocked: " + reason;
      }
    } else if (marker && marker->status == "complete") {
      goal_.clear();
      goalStatus_ = "complete";
      goalBlocks_ = 0;
      goalBlock_.clear();
      text = "goal complete";
    } else {
      goalBlocks_ = 0;
      goalBlock_.clear();
    }
    // The turn limit applies only when this turn ended nothing else. For example, a 50th turn
    // ending in [goal:continue] blocks the goal with the limit reason.
    if (text.empty() && goalTurns_ >= kGoalTurnLimit) {
      goalStatus_ = "blocked";
      goalBlock_ = std::string(kGoalLimitReached);
      text = std::string(kGoalLimitReached);
    }
  }
  // The notice is shown after the lock is released; true means one more continuation turn.
  if (text.empty()) return true;
  notice(text);
  return false;
}

void Controller::stopGoal(std::string_view status) {
  std::lock_guard lock(mu_);
  // Only a running, non-blank goal changes status, so a complete or blocked goal is not
  // overwritten.
  if (!base::TrimSpace(goal_).empty() && goalStatus_ == kGoalStatusRunning) {
    goalStatus_ = std::string(status);
  }
}

void Controller::SetGoal(std::string_view text) {
  std::string goal(base::TrimSpace(text));
  std::lock_guard lock(mu_);
  if (goal.empty()) {
    goal_.clear();
    goalStatus_ = "stopped";
  } else if (goal == goal_ && goalStatus_ == kGoalStatusRunning) {
    return;
  } else {
    goal_ = goal;
    goalStatus_ = std::string(kGoalStatusRunning);
  }
  goalTurns_ = 0;
  goalBlocks_ = 0;
  goalBlock_.clear();
}

std::string Controller::Goal() const {
  std::lock_guard lock(mu_);
  return goal_;
}

std::string Controller::GoalStatus() const {
  std::lock_guard lock(mu_);
  // An empty status reads as "stopped".
  return goalStatus_.empty() ? "stopped" : goalStatus_;
}

bool Controller::applyGoalCommand(std::string_view line, std::string_view display) {
  auto cmd = ParseGoalCommand(line);
  if (!cmd) return false;
  const auto& msg = i18n::Active();
  switch (cmd->Action) {
    case GoalCommandAction::kSet: {
      // Setting a goal turns plan mode off first. The start turn runs only when a runner exists;
      // otherwise the goal is stored and announced.
      SetPlanMode(false);
      SetGoal(cmd->Text);
      notice(i18n::Format(msg.GoalSetFmt, ShortGoalForNotice(cmd->Text)));
      if (runner_) {
        std::string raw = cmd->Text, disp(display);
        runGuarded([this, raw, disp](const base::Context& ctx) {
          return runGoalLoopWithRawDisplay(ctx, agent::Input(std::string(kGoalStartPrompt)), raw,
                                           disp);
        });
      }
      break;
    }
    case GoalCommandAction::kClear:
      SetGoal("");
      notice(msg.GoalCleared);
      break;
    case GoalCommandAction::kShow: {
      std::string goal = Goal();
      if (!base::TrimSpace(goal).empty()) {
        notice(i18n::Format(msg.GoalCurrentFmt, goal));
      } else {
        notice(msg.GoalEmpty);
      }
      break;
    }
  }
  return true;
}

}  // namespace tarnwick::control
