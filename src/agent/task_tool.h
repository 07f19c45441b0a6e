// The "task" tool: delegates a focused piece of work to a sub-agent with its own session,
// a filtered copy of the parent's tools and the parent's (or another configured) model.
// Only the sub-agent's final answer comes back. In the foreground the parent's call waits;
// in the background the run is a job of the job manager. Runs of a saved parent
// conversation keep transcripts, so a later call can continue or fork them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/interfaces.h"
#include "agent/subagent_runner.h"
#include "agent/subagent_store.h"
#include "jobs/jobs.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace tarnwick::agent {

/// The model service a sub-agent runs on.
struct SubagentRuntime {
  std::shared_ptr<provider::Provider> Provider;
  std::shared_ptr<const provider::Pricing> Pricing;  // may be absent
  int64_t ContextWindow = 0;
};

/// Makes the runtime for another model or effort; fails with "unknown model %q" for a
/// model it cannot resolve.
using ResolveProviderFunc =
    std::function<std::expected<SubagentRuntime, base::Error>(std::string_view model,
                                                              std::string_view effort)>;
/// Turns the effective model and effort into the identity recorded for a run.
using IdentityProfileFunc =
    std::function<std::pair<std::string, std::string>(std::string_view model,
                                                      std::string_view effort)>;

/// The construction record of the task tool.
struct TaskToolOptions {
  std::shared_ptr<provider::Provider> Prov;  // the parent's provider
  std::shared_ptr<const provider::Pricing> Pricing;
  /// The source of every sub-agent's tools. The tool itself is registered in it, so the
  /// tool keeps only a weak reference: the registry lives as long as its owner keeps it.
  std::shared_ptr<tool::Registry> ParentReg;
  int64_t MaxSteps = 0;                       // the parent's step limit
  int64_t ContextWindow = 0;
  double SoftCompactRatio = 0;
  double CompactRatio = 0;
  double CompactForceRatio = 0;
  double Temperature = 0;
  std::string ArchiveDir;
  std::string SysPrompt;  // the sub-agent system prompt
  /// The parent conversation's own permission gate, approver included: every sub-agent
  /// call passes it, so a call that would ask the user asks the user. The gate and hooks
  /// that the calling agent carries in the call context (WithParentChecks) take precedence.
  std::shared_ptr<agent::Gate> Gate;
  std::string SubagentModel;
  std::string SubagentEffort;
  ResolveProviderFunc ResolveProvider;  // may be empty
  /// The parent conversation's hooks; the pre- and post-tool hooks run for every
  /// sub-agent call as for the parent's.
  std::shared_ptr<ToolHooks> Hooks;
};

class TaskTool final : public tool::Tool,
                       public ProfileResolver,
                       public std::enable_shared_from_this<TaskTool> {
 public:
  explicit TaskTool(TaskToolOptions opts)
      : parentReg_(opts.ParentReg), o_(std::move(opts)) {
    o_.ParentReg.reset();
  }

  std::string Description() const override;
  tool::Result Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return "task"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;
  std::shared_ptr<const event::Profile> ResolveProfile(std::string_view args) override;

  /// Keeps transcripts in store (may be none) with the trimmed identity texts.
  std::shared_ptr<TaskTool> WithTranscripts(std::shared_ptr<SubagentStore> store,
                                            std::string_view workspaceRoot,
                                            std::string_view baseModel,
                                            std::string_view baseEffort);
  std::shared_ptr<TaskTool> WithTranscriptIdentityResolver(IdentityProfileFunc fn);

 private:
  struct Args;
  std::pair<std::string, std::string> effectiveProfile(std::string_view model,
                                                       std::string_view effort) const;
  std::pair<std::string, std::string> effectiveIdentity(std::string_view model,
                                                        std::string_view effort) const;
  std::shared_ptr<tool::Registry> buildSubReg(const std::vector<std::string>& requested) const;
  RunResult prepareTranscriptRun(const std::shared_ptr<tool::Registry>& reg,
                                 const std::string& model, const std::string& effort,
                                 std::string_view parentSession, std::string_view parentCallID,
                                 std::string_view continueFrom, std::string_view forkFrom) const;
  std::expected<SubagentRuntime, base::Error> resolveSubSessionRuntime(
      const std::string& model, const std::string& effort) const;
  std::expected<std::string, base::Error> runSubSession(
      const base::Context& ctx, std::string_view prompt, std::shared_ptr<tool::Registry> reg,
      std::shared_ptr<event::Sink> sink, int64_t maxSteps, const SubagentRuntime& rt,
      const ParentChecks& checks, std::shared_ptr<Session> session) const;
  tool::Result runForeground(const base::Context& ctx, const Args& a,
                             std::shared_ptr<tool::Registry> reg, int64_t steps,
                             const SubagentRuntime& rt, const ParentChecks& checks,
                             std::shared_ptr<SubagentRun> run);
  tool::Result runBackground(const base::Context& ctx, const Args& a,
                             std::shared_ptr<tool::Registry> reg, int64_t steps,
                             const SubagentRuntime& rt, const ParentChecks& checks,
                             std::shared_ptr<SubagentRun> run);
  jobs::Outcome finishBackground(const base::Context& ctx, SubagentRun& run,
                                 const std::string& prompt, std::shared_ptr<tool::Registry> reg,
                                 std::shared_ptr<event::Sink> sink, int64_t steps,
                                 const SubagentRuntime& rt, const ParentChecks& checks) const;

  std::weak_ptr<tool::Registry> parentReg_;
  TaskToolOptions o_;
  std::shared_ptr<SubagentStore> transcripts_;
  std::string workspaceRoot_;
  std::string baseModel_;
  std::string baseEffort_;
  IdentityProfileFunc identityProfile_;
};

std::shared_ptr<TaskTool> NewTaskTool(TaskToolOptions opts);

/// The sub-agent step limit: requested when 1 or more; else half the parent's (at least 5)
/// when the parent has one; else the parent's value (no limit).
int64_t subagentStepLimit(int64_t requested, int64_t parentMaxSteps);

}  // namespace tarnwick::agent
