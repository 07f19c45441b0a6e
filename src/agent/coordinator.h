// The planner/executor coordinator: with a planner model configured, a turn is run by two
// models. The planner reads the workspace with read-only tools and writes a short plan;
// the executor (the ordinary agent) carries it out with all tools, handed the plan in a
// handoff text whose markers other code recognises (see handoff.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/handoff.h"
#include "event/event.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace tarnwick::agent {

/// Whether a task is worth planning; absent means always.
using ShouldPlanFunc = std::function<bool(std::string_view task)>;

/// The construction record of a coordinator.
struct CoordinatorOptions {
  std::shared_ptr<provider::Provider> Planner;
  std::shared_ptr<Session> PlannerSess;  // seeded with the planner prompt
  std::shared_ptr<const provider::Pricing> PlannerPricing;
  std::shared_ptr<tool::Registry> PlannerReg;  // none: the planner answers without tools
  std::shared_ptr<Agent> Executor;
  /// The executor agent's provider, named in the "executing" phase event.
  std::shared_ptr<provider::Provider> ExecutorProvider;
  std::shared_ptr<event::Sink> Sink;
  ShouldPlanFunc ShouldPlan;
  double Temperature = 0;
  AgentOptions PlannerOptions;  // temperature and pricing are replaced by the above
};

/// Runs one turn at a time, on the caller's thread: the planner phase, then the executor.
class Coordinator final : public Runner {
 public:
  base::Status Run(const base::Context& ctx, const Input& input) override;

  std::expected<std::string, base::Error> plan(const base::Context& ctx, std::string_view task);
  std::expected<std::string, base::Error> planWithTools(const base::Context& ctx,
                                                        std::string_view task);

 private:
  friend std::shared_ptr<Coordinator> NewCoordinator(CoordinatorOptions opts);
  void phase(const std::shared_ptr<provider::Provider>& p, std::string_view what);

  std::shared_ptr<provider::Provider> planner_;
  std::shared_ptr<Session> plannerSess_;
  std::shared_ptr<const provider::Pricing> plannerPricing_;
  std::shared_ptr<Agent> plannerAgent_;
  std::shared_ptr<Agent> executor_;
  std::shared_ptr<provider::Provider> executorProv_;
  double temperature_ = 0;
  std::shared_ptr<event::Sink> sink_;
  ShouldPlanFunc shouldPlan_;
};

std::shared_ptr<Coordinator> NewCoordinator(CoordinatorOptions opts);

/// Forwards every event to sink (the no-op sink when absent) except turn_started and
/// turn_done, so that the planner's own turn does not look like a turn of its own.
std::shared_ptr<event::Sink> plannerSink(std::shared_ptr<event::Sink> sink);

/// The planner's system prompt, followed by the memory block as planning context when it
/// is not blank.
std::string PlannerPromptWithContext(std::string_view memoryBlock);

/// The executor's input after planning: title line, task, plan and instructions.
std::string formatHandoff(std::string_view task, std::string_view plan);

}  // namespace tarnwick::agent
