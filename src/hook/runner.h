// The hook runner: the one object through which the agent and the controller fire hooks.
// It fills each event's payload, runs the event's hooks, reports every outcome that is not
// a plain pass, and turns the outcomes into a veto, a replacement text or extra text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"
#include "hook/hook.h"

namespace tarnwick::hook {

/// Immutable once built, so its methods may run on several threads at once; notify must
/// accept calls from several threads.
class Runner : public agent::ToolHooks {
 public:
  /// warnings: those of the load that found the hooks, kept for the hook listing.
  Runner(std::vector<ResolvedHook> hooks, std::string cwd,
         std::function<void(const std::string&)> notify, Spawner spawner = {},
         std::vector<std::string> warnings = {});

  const std::vector<ResolvedHook>& Hooks() const { return hooks_; }
  /// The warnings of the load: settings entries that are not active.
  const std::vector<std::string>& LoadWarnings() const { return warnings_; }
  bool Enabled() const { return !hooks_.empty(); }
  bool Has(std::string_view event) const;

  bool HasPostLLMCall() override;
  std::string PostLLMCall(const base::Context& ctx, std::string_view reasoning, int step) override;
  void PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                   std::string_view output) override;
  std::string PreCompact(const base::Context& ctx, std::string_view trigger) override;
  agent::HookBlock PreToolUse(const base::Context& ctx, std::string_view tool,
                              std::string_view args) override;
  void SubagentStop(const base::Context& ctx, std::string_view output) override;

  agent::HookBlock PromptSubmit(const base::Context& ctx, std::string_view prompt, int64_t turn);
  void Stop(const base::Context& ctx, std::string_view lastAssistantText, int64_t turn);
  void SessionStart(const base::Context& ctx);
  void SessionEnd(const base::Context& ctx);
  void Notification(const base::Context& ctx, std::string_view message);

 private:
  struct Fired {
    RunResult run;
    std::string reason;
  };
  Payload payload(std::string_view event) const;
  Fired fire(const base::Context& ctx, const Payload& p) const;

  std::vector<ResolvedHook> hooks_;
  std::vector<std::string> warnings_;
  std::string cwd_;
  Spawner spawner_;
  std::function<void(const std::string&)> notify_;
};

/// The runner of the composition root: no spawner of its own (DefaultSpawner).
std::shared_ptr<Runner> NewRunner(std::vector<ResolvedHook> hooks, std::string root,
                                  std::function<void(const std::string&)> notify);
/// Over what Load found, its warnings included.
std::shared_ptr<Runner> NewRunner(Loaded loaded, std::string root,
                                  std::function<void(const std::string&)> notify);

/// The one-line report of an outcome: "hook [scope/event] command — decision: detail".
std::string FormatOutcome(const Outcome& o);

}  // namespace tarnwick::hook
