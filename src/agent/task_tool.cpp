/*
 * Implements the task tool, which runs a sub-agent on its own session and returns only its final
 * answer. Execute reads the arguments, sets the step cap, filters the parent's registry and asks
 * the transcript store for a fresh, continued, forked or ephemeral run. It then resolves the
 * provider runtime and the gate and hooks, and runs the sub-agent either inline or as a background
 * job. Outcomes are written back to the store: completed on success, or failed when the run or the
 * completed save fails. On the paths shown, the run's reference is released once the tool or the
 * job is done with it.
 */
#include "agent/task_tool.h"

#include <fmt/format.h>

#include "agent/agent_internal.h"
#include "agent/call_context.h"
#include "agent/subagent_runner.h"
#include "tool/args.h"
#include "base/text.h"
#include "jobs/jobs.h"

namespace tarnwick::agent {
namespace {

constexpr std::string_view kTaskDescription =
    "Spawn a sub-agent to handle a focused sub-task. The sub-agent runs in its own session "
    "with the same provider and a filtered tool list (by default every parent tool except the "
    "sub-agent and skill meta-tools, so delegation stays one layer deep); only its final "
    "answer is returned to you. Use it to keep long exploration sequences out of your own "
    "context budget, or to delegate self-contained work, e.g. \"find every place that calls X "
    "and summarise the patterns\".";

// Each property here is read by Execute under the same key. A missing optional value stays at its
// zero value in Args.
constexpr std::string_view kTaskSchema = R"({
  "type": "object",
  "properties": {
    "prompt": {"type": "string", "description": "What the sub-agent should accomplish. Be specific about the deliverable — the sub-agent does not see this conversation."},
    "description": {"type": "string", "description": "Short label for the sub-task (3-7 words). Surfaced in the dispatch line so the user sees what's running."},
    "tools": {"type": "array", "items": {"type": "string"}, "description": "Optional tool whitelist. Subagent/skill meta-tools are still excluded so delegation stays one layer deep."},
    "max_steps": {"type": "integer", "minimum": 1, "description": "Optional cap on tool-call rounds. Defaults to half the parent's cap (min 5)."},
    "run_in_background": {"type": "boolean", "description": "Run the sub-agent asynchronously: returns a job id immediately and keeps working across turns. Collect its final answer with wait, and you'll be notified when it finishes. Use for long, independent sub-tasks you don't need to block on right now."},
    "model": {"type": "string", "description": "Optional model override for the sub-agent (a configured provider/model name)."},
    "effort": {"type": "string", "description": "Optional reasoning effort for the sub-agent (e.g. high, max)."},
    "continue_from": {"type": "string", "description": "Optional subagent transcript reference to resume in place: the sub-agent keeps the full context of its previous run. Use it for iterative loops (review, fix, review again). Pass only the 'sa_...' value from the 'Subagent reference: ...' line of the prior result. Kind, system prompt, tools, model, effort and workspace must match the prior run."},
    "fork_from": {"type": "string", "description": "Optional subagent transcript reference to copy into a new transcript before running this task. Mutually exclusive with continue_from."}
  },
  "required": ["prompt"]
})";

// Ends every background start message, with or without a reference line.
constexpr std::string_view kBackgroundTail =
    "It runs across turns; collect its final answer with wait (or wait will return it once "
    "done), and you'll be notified when it finishes.";

// A tool result with empty output text and the given error. It also takes plain strings where a
// message is passed.
tool::Result fail(base::Error err) { return {"", std::move(err)}; }

}  // namespace

// The parsed call arguments. A MaxSteps of 0 means the cap was not given, and subagentStepLimit
// maps it to the default.
struct TaskTool::Args {
  std::string Prompt;
  std::string Description;
  std::vector<std::string> Tools;
  int64_t MaxSteps = 0;
  bool RunInBackground = false;
  std::string Model;
  std::string Effort;
  std::string ContinueFrom;
  std::string ForkFrom;
};

std::shared_ptr<TaskTool> NewTaskTool(TaskToolOptions opts) {
  return std::make_shared<TaskTool>(std::move(opts));
}

// Uses the requested cap when it is at least 1. Otherwise it takes half the parent's cap, but
// never less than 5. With no positive parent cap, the requested value comes back unchanged. For
// example, a parent cap of 30 gives 15, a cap of 6 gives 5, and requested 0 with parent 0 gives 0.
int64_t subagentStepLimit(int64_t requested, int64_t parentMaxSteps) {
  if (requested >= 1) return requested;
  if (parentMaxSteps > 0) return std::max<int64_t>(parentMaxSteps / 2, 5);
  return requested;
}

std::string TaskTool::Description() const { return std::string(kTaskDescription); }
std::string TaskTool::Schema() const { return std::string(kTaskSchema); }

// Stores the transcript store and the trimmed base identity used when no resolver is set. It
// returns this tool for chaining, so the tool must already be owned by a shared_ptr.
std::shared_ptr<TaskTool> TaskTool::WithTranscripts(std::shared_ptr<SubagentStore> store,
                                                    std::string_view workspaceRoot,
                                                    std::string_view baseModel,
                                                    std::string_view baseEffort) {
  transcripts_ = std::move(store);
  workspaceRoot_ = trimmed(workspaceRoot);
  baseModel_ = trimmed(baseModel);
  baseEffort_ = trimmed(baseEffort);
  return shared_from_this();
}

// Once set, it replaces the fallback to the base model and effort in effectiveIdentity.
std::shared_ptr<TaskTool> TaskTool::WithTranscriptIdentityResolver(IdentityProfileFunc fn) {
  identityProfile_ = std::move(fn);
  return shared_from_this();
}

// The model and effort the sub-agent actually runs with: the call's arguments first, then the
// configured sub-agent defaults, each trimmed. Either one may still be empty.
std::pair<std::string, std::string> TaskTool::effectiveProfile(std::string_view model,
                                                               std::string_view effort) const {
  std::string m = trimmed(model);
  if (m.empty()) m = trimmed(o_.SubagentModel);
  std::string e = trimmed(effort);
  if (e.empty()) e = trimmed(o_.SubagentEffort);
  return {m, e};
}

// The profile to report for a call before it runs. Unreadable arguments, or no model and no effort
// after the defaults, give null.
std::shared_ptr<const event::Profile> TaskTool::ResolveProfile(std::string_view args) {
  tool::ArgReader r(args);
  std::string model, effort;
  r.String("model", model);
  r.String("effort", effort);
  if (r.Err()) return nullptr;
  auto [m, e] = effectiveProfile(model, effort);
  if (m.empty() && e.empty()) return nullptr;
  return std::make_shared<const event::Profile>(event::Profile{m, e});
}

// The model and effort written into run metadata and checked when a run is continued. With a
// resolver set, its results are used after trimming. Otherwise empty values fall back to the base
// model and effort given to WithTranscripts.
std::pair<std::string, std::string> TaskTool::effectiveIdentity(std::string_view model,
                                                                std::string_view effort) const {
  if (identityProfile_) {
    auto [m, e] = identityProfile_(model, effort);
    return {trimmed(m), trimmed(e)};
  }
  std::string m = trimmed(model);
  std::string e = trimmed(effort);
  return {m.empty() ? baseModel_ : m, e.empty() ? baseEffort_ : e};
}

// If the parent registry no longer exists, the sub-agent gets a new empty registry rather than an
// error. Otherwise it gets the requested names, filtered, with the meta-tools excluded.
std::shared_ptr<tool::Registry> TaskTool::buildSubReg(
    const std::vector<std::string>& requested) const {
  auto parent = parentReg_.lock();
  if (!parent) return tool::NewRegistry();
  return FilterRegistry(*parent, requested, SubagentMetaTools());
}

// Giving both references is an error. A missing store is an error even for a plain call. Without a
// parent session, only a plain call is allowed, and it gets an ephemeral run that is never saved.
// Otherwise the spec is built from the identity values, and fork takes precedence over continue,
// which takes precedence over fresh.
RunResult TaskTool::prepareTranscriptRun(const std::shared_ptr<tool::Registry>& reg,
                                         const std::string& model, const std::string& effort,
                                         std::string_view parentSessionIn,
                                         std::string_view parentCallID,
                                         std::string_view continueIn,
                                         std::string_view forkIn) const {
  std::string cont = trimmed(continueIn);
  std::string fork = trimmed(forkIn);
  std::string parent = trimmed(parentSessionIn);
  if (!cont.empty() && !fork.empty()) {
    return base::Fail(base::NewError("continue_from and fork_from are mutually exclusive"));
  }
  if (!transcripts_) return base::Fail(base::NewError("subagent transcript store is required"));
  if (parent.empty()) {
    if (cont.empty() && fork.empty()) return EphemeralSubagentRun(o_.SysPrompt);
    return base::Fail(base::NewError(
        "continue_from/fork_from require a persisted session; none is active in this run"));
  }
  auto [idModel, idEffort] = effectiveIdentity(model, effort);
  SubagentSpec spec{"task", "task", workspaceRoot_, parent,  std::string(parentCallID),
                    o_.SysPrompt, reg, idModel, idEffort};
  if (!fork.empty()) return transcripts_->PrepareFork(fork, std::move(spec));
  if (!cont.empty()) return transcripts_->PrepareContinue(cont, std::move(spec));
  return transcripts_->PrepareFresh(std::move(spec));
}

// Starts from the tool's own provider, pricing and context window. ResolveProvider is called only
// when it is set and a model or effort is given, and then its result or error is returned instead.
std::expected<SubagentRuntime, base::Error> TaskTool::resolveSubSessionRuntime(
    const std::string& model, const std::string& effort) const {
  SubagentRuntime rt{o_.Prov, o_.Pricing, o_.ContextWindow};
  if (o_.ResolveProvider && (!model.empty() || !effort.empty())) return o_.ResolveProvider(model, effort);
  return rt;
}

// Copies the tool's settings into the sub-agent options, taking pricing and the context window
// from the resolved runtime and the gate and hooks from checks. It runs on the run's session, so
// the answer builds on whatever that session already holds.
std::expected<std::string, base::Error> TaskTool::runSubSession(
    const base::Context& ctx, std::string_view prompt, std::shared_ptr<tool::Registry> reg,
    std::shared_ptr<event::Sink> sink, int64_t maxSteps, const SubagentRuntime& rt,
    const ParentChecks& checks, std::shared_ptr<Session> session) const {
  AgentOptions opts;
  opts.MaxSteps = maxSteps;
  opts.Temperature = o_.Temperature;
  opts.Pricing = rt.Pricing;
  opts.Gate = checks.Gate;
  opts.ContextWindow = rt.ContextWindow;
  opts.SoftCompactRatio = o_.SoftCompactRatio;
  opts.CompactRatio = o_.CompactRatio;
  opts.CompactForceRatio = o_.CompactForceRatio;
  opts.ArchiveDir = o_.ArchiveDir;
  opts.Hooks = SubagentToolHooks(checks.Hooks);
  return RunSubAgentWithSession(ctx, rt.Provider, std::move(reg), std::move(session), prompt,
                                std::move(opts), std::move(sink));
}

tool::Result TaskTool::Execute(const base::Context& ctx, std::string_view argsText) {
  tool::ArgReader r(argsText);
  Args a;
  r.String("prompt", a.Prompt);
  r.String("description", a.Description);
  r.Strings("tools", a.Tools);
  r.Int("max_steps", a.MaxSteps);
  r.Bool("run_in_background", a.RunInBackground);
  r.String("model", a.Model);
  r.String("effort", a.Effort);
  r.String("continue_from", a.ContinueFrom);
  r.String("fork_from", a.ForkFrom);
  // Any unreadable argument fails here, before a run is prepared, so no reference is taken.
  if (r.Err()) return fail(base::Wrap("invalid args", r.Err()));
  if (a.Prompt.empty()) return fail("prompt is required");

  int64_t steps = subagentStepLimit(a.MaxSteps, o_.MaxSteps);
  auto reg = buildSubReg(a.Tools);
  auto [model, effort] = effectiveProfile(a.Model, a.Effort);
  CallInfo call = CallContext(ctx);
  // The run is prepared before the runtime is resolved, so a runtime failure must free the run's
  // reference before returning.
  auto run = prepareTranscriptRun(reg, model, effort, ParentSession(ctx), call.ParentID,
                                  a.ContinueFrom, a.ForkFrom);
  if (!run) return fail(run.error());
  auto rt = resolveSubSessionRuntime(model, effort);
  if (!rt) {
    (*run)->Release();
    return fail(base::Wrap("sub-agent profile", rt.error()));
  }
  // The parent call's own gate and hooks when the agent carries them, else the configured
  // ones: a sub-agent never gets looser checks than the conversation that started it.
  ParentChecks checks = ParentChecksFrom(ctx);
  if (!checks.Gate) checks.Gate = o_.Gate;
  if (!checks.Hooks) checks.Hooks = o_.Hooks;
  if (a.RunInBackground) return runBackground(ctx, a, reg, steps, *rt, checks, *run);
  return runForeground(ctx, a, reg, steps, *rt, checks, *run);
}

// Runs inline. The Releaser frees the reference on every return. A failed run is recorded as
// failed. A failed completed save is followed by a failed save, and both errors are joined.
// Ephemeral runs skip the completed save because they have no reference.
tool::Result TaskTool::runForeground(const base::Context& ctx, const Args& a,
                                     std::shared_ptr<tool::Registry> reg, int64_t steps,
                                     const SubagentRuntime& rt, const ParentChecks& checks,
                                     std::shared_ptr<SubagentRun> run) {
  struct Releaser {
    SubagentRun* r;
    ~Releaser() { r->Release(); }
  } releaser{run.get()};
  auto answer =
      runSubSession(ctx, a.Prompt, std::move(reg), subSink(ctx), steps, rt, checks, run->Session);
  if (!answer) {
    base::Error saveErr;
    // The free-function form is used here because the store may be absent.
    if (auto st = agent::SaveFailed(transcripts_, run.get()); !st) saveErr = st.error();
    return fail(base::Join({answer.error(), saveErr}));
  }
  if (transcripts_ && !run->Ref.empty()) {
    if (auto st = transcripts_->SaveCompleted(run.get()); !st) {
      base::Error failedErr;
      if (auto st2 = transcripts_->SaveFailed(run.get()); !st2) failedErr = st2.error();
      return fail(base::Join({st.error(), failedErr}));
    }
  }
  // The result carries the reference line only when the run has a reference.
  return {FormatSubagentResult(run->Ref, *answer), {}};
}

// Starts the sub-agent as a job. Without a job manager, or when marking the run as running fails,
// it releases the run and returns an error. Otherwise the job's closure holds the run and this
// tool by shared pointer and releases the reference when its body returns. The start message
// quotes the job ID and adds the reference when there is one.
tool::Result TaskTool::runBackground(const base::Context& ctx, const Args& a,
                                     std::shared_ptr<tool::Registry> reg, int64_t steps,
                                     const SubagentRuntime& rt, const ParentChecks& checks,
                                     std::shared_ptr<SubagentRun> run) {
  auto mgr = jobs::FromContext(ctx);
  if (!mgr) {
    run->Release();
    return fail("background execution is not available in this context");
  }
  CallInfo call = CallContext(ctx);
  // Without a parent sink, the sub-agent's events go to a sink that discards them.
  std::shared_ptr<event::Sink> sink =
      call.Sink ? subSinkFor(call.ParentID, call.Sink) : event::NopSink();
  std::string label = a.Description.empty() ? "task" : a.Description;
  if (transcripts_ && !run->Ref.empty()) {
    // The metadata is written as running before the job starts, so a listing shows the run while
    // it works in the background.
    if (auto st = transcripts_->MarkRunning(run.get()); !st) {
      run->Release();
      return fail(st.error());
    }
  }
  auto self = shared_from_this();
  std::string prompt = a.Prompt;
  auto job = mgr->Start("task", label,
                        [self, run, prompt, reg, sink, steps, rt, checks](const base::Context& jobCtx,
                                                                  jobs::JobWriter) {
                          struct Releaser {
                            SubagentRun* r;
                            ~Releaser() { r->Release(); }
                          } releaser{run.get()};
                          return self->finishBackground(jobCtx, *run, prompt, reg, sink, steps, rt,
                                                        checks);
                        });
  if (run->Ref.empty()) {
    return {fmt::format("Started background task {} ({}). {}", base::GoQuote(job->ID), label,
                        kBackgroundTail),
            {}};
  }
  return {fmt::format("Started background task {} ({}).\nSubagent reference: {}\n{}",
                      base::GoQuote(job->ID), label, run->Ref, kBackgroundTail),
          {}};
}

// The job body. A failure returns text naming the reference marked failed, with the run or save
// error joined to any error from saving the failed state. Success returns the same formatted
// result as the inline path. The free SaveCompleted is used because the store may be absent.
jobs::Outcome TaskTool::finishBackground(const base::Context& ctx, SubagentRun& run,
                                         const std::string& prompt,
                                         std::shared_ptr<tool::Registry> reg,
                                         std::shared_ptr<event::Sink> sink, int64_t steps,
                                         const SubagentRuntime& rt,
                                         const ParentChecks& checks) const {
  const std::string failedText = "Subagent reference (failed): " + run.Ref;
  auto saveFailed = [&]() -> base::Error {
    auto st = agent::SaveFailed(transcripts_, &run);
    return st ? base::Error() : st.error();
  };
  auto answer =
      runSubSession(ctx, prompt, std::move(reg), std::move(sink), steps, rt, checks, run.Session);
  if (!answer) return {failedText, base::Join({answer.error(), saveFailed()})};
  if (auto st = agent::SaveCompleted(transcripts_, &run); !st) {
    return {failedText, base::Join({st.error(), saveFailed()})};
  }
  return {FormatSubagentResult(run.Ref, *answer), {}};
}

}  // namespace tarnwick::agent
