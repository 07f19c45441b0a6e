// Prompt composition, invocations by name, automatic plan mode and the plan's to-do cards,
// as operations of the controller over its own state.
#include "control/controller.h"
#include "control/plan_todos.h"
#include "jobs/jobs.h"

namespace tarnwick::control {

// Copies the goal, its status and the plan mode under mu_, and moves the pending memory notes out
// in the same lock. Each note is therefore composed into exactly one prompt. The clear leaves the
// moved-from vector empty for the next note. The jobs note is drained after the lock is released.
std::string Controller::Compose(std::string_view text) {
  ComposeInput in;
  {
    std::lock_guard lock(mu_);
    in.goal = goal_;
    in.goalStatus = goalStatus_;
    in.planMode = planMode_;
    in.memoryNotes = std::move(pendingMemory_);
    pendingMemory_.clear();
  }
  if (jobs_) in.jobsNote = jobs_->DrainCompletedNote();
  return control::Compose(in, text);
}

std::pair<std::string, bool> Controller::CustomCommand(std::string_view line) const {
  auto r = control::CustomCommand(commands_, line);
  // A found command yields its text and true; a missing one yields an empty string and false.
  return r ? std::pair{*r, true} : std::pair{std::string(), false};
}

std::optional<skill::Skill> Controller::skillByName(std::string_view name) const {
  return control::skillByName(skillStore_.get(), skills_, name);
}

std::pair<std::string, bool> Controller::RunSkill(std::string_view line) const {
  auto r = control::RunSkill(skillStore_.get(), skills_, line);
  return r ? std::pair{*r, true} : std::pair{std::string(), false};
}

MCPPromptResult Controller::MCPPrompt(const base::Context& ctx, std::string_view line) const {
  auto host = Host();
  return control::MCPPrompt(ctx, host.get(), line);
}

// Reads the auto-plan inputs under the lock, then asks the classifier outside it. A goal counts as
// running only when it is non-empty and its status is running. Any notice the decision carries is
// shown even when no plan is chosen.
bool Controller::shouldAutoPlan(const base::Context& ctx, std::string_view raw) {
  AutoPlanState state;
  {
    std::lock_guard lock(mu_);
    state.autoPlan = autoPlan_;
    state.planMode = planMode_;
    state.goalRunning = !goal_.empty() && goalStatus_ == kGoalStatusRunning;
    state.classifier = classifier_;
  }
  AutoPlanDecision d = control::shouldAutoPlan(ctx, state, raw);
  if (!d.notice.empty()) notice(d.notice);
  return d.plan;
}

// Plan mode is switched on before the notice, so the notice describes a state that already holds.
void Controller::maybeAutoPlan(const base::Context& ctx, std::string_view raw) {
  if (!shouldAutoPlan(ctx, raw)) return;
  SetPlanMode(true);
  notice(kAutoPlanNotice);
}

std::string Controller::seedPlanTodos(const std::string& plan) const {
  // Both to-do helpers dereference sink_, so a sink must be set before a plan is seeded or
  // completed.
  return control::seedPlanTodos(*sink_, plan);
}

void Controller::completePlanTodos(const std::string& seed) const {
  control::completePlanTodos(*sink_, seed);
}

}  // namespace tarnwick::control
