// The function values Build hands its tools: the task tool's resolvers, the skill runner and
// profile resolver, install_source's MCP callbacks and the slash-command entries.
#include <fmt/format.h>

#include "agent/call_context.h"
#include "agent/subagent_runner.h"
#include "base/text.h"
#include "boot/boot_internal.h"
#include "boot/build_state.h"
#include "boot/core.h"
#include "boot/mcp.h"
#include "boot/subagent.h"
#include "config/paths.h"
#include "installsource/secrets.h"
#include "plugin/server_entry.h"

namespace tarnwick::boot {

namespace {

// persisted tells the runner whether the run must be saved as completed or failed afterwards.
struct SkillRun {
  std::shared_ptr<agent::SubagentRun> run;
  bool persisted = false;
};

/// Steps 3 to 6 of a skill run: a persisted run when there is a store and a parent
/// conversation, else an ephemeral one.
std::expected<SkillRun, base::Error> prepareSkillRun(const BuildState& st, const base::Context& ctx,
                                                     const skill::Skill& sk,
                                                     const std::shared_ptr<tool::Registry>& tools,
                                                     std::string_view modelRef,
                                                     std::string_view effortRef,
                                                     const skill::SubagentRunOptions& o) {
  // The references are trimmed, so whitespace-only values count as absent.
  std::string continueFrom = trimmed(o.ContinueFrom);
  std::string forkFrom = trimmed(o.ForkFrom);
  if (!continueFrom.empty() && !forkFrom.empty()) {
    return base::Fail(base::NewError("continue_from and fork_from are mutually exclusive"));
  }
  agent::CallInfo call = agent::CallContext(ctx);
  std::string parent = agent::ParentSession(ctx);
  // With no transcript store or no parent session, nothing can be continued or forked. Asking for
  // either is an error; otherwise the run is ephemeral and built from the skill body.
  if (!st.transcripts || parent.empty()) {
    if (!continueFrom.empty() || !forkFrom.empty()) {
      return base::Fail(base::NewError(
          "continue_from/fork_from require a persisted session; none is active in this run"));
    }
    return SkillRun{agent::EphemeralSubagentRun(sk.Body), false};
  }
  // The recorded model and effort come from the same resolver the task tool uses for its
  // transcripts.
  auto [model, effort] = identityResolver(st)(modelRef, effortRef);
  agent::SubagentSpec spec{"skill", sk.Name, st.root, parent, call.ParentID,
                           sk.Body, tools,   model,   effort};
  // At most one reference is non-empty here: continue is used if set, then fork, else a fresh run.
  agent::RunResult r =
      !continueFrom.empty() ? agent::PrepareContinue(st.transcripts, continueFrom, std::move(spec))
      : !forkFrom.empty()   ? agent::PrepareFork(st.transcripts, forkFrom, std::move(spec))
                            : agent::PrepareFresh(st.transcripts, std::move(spec));
  if (!r) return base::Fail(r.error());
  return SkillRun{*r, true};
}

}  // namespace

std::shared_ptr<const provider::Pricing> pricingOf(const config::ProviderEntry& e) {
  // With no price on the entry the result is null, and the agent gets no pricing.
  return e.Price ? std::make_shared<const provider::Pricing>(*e.Price) : nullptr;
}

agent::ResolveProviderFunc taskProviderResolver(const BuildState& st) {
  // Captures copies of the entry, configuration and proxy, so the resolver stays usable after
  // BuildState is gone.
  return [entry = st.entry, cfg = st.cfg, proxy = st.proxy](
             std::string_view model,
             std::string_view effort) -> std::expected<agent::SubagentRuntime, base::Error> {
    config::ProviderEntry e = entry;
    // A blank model keeps the session's entry. Otherwise the model must resolve in the
    // configuration, or the call fails with "unknown model" and the quoted name.
    if (!base::TrimSpace(model).empty()) {
      auto resolved = cfg.ResolveModel(model);
      if (!resolved) {
        return base::Fail(base::NewError(fmt::format("unknown model {}", base::GoQuote(model))));
      }
      e = std::move(*resolved);
    }
    // Effort is normalised against the entry chosen above. Example: model blank and effort "high"
    // give the session's entry at normalised "high". An "anthropic" entry with blank thinking also
    // switches to adaptive thinking.
    if (!base::TrimSpace(effort).empty()) {
      if (auto st = applyNormalizedEffort(e, effort); !st) return base::Fail(st.error());
    }
    auto prov = NewProviderWithProxy(e, proxy);
    if (!prov) return base::Fail(prov.error());
    return agent::SubagentRuntime{*prov, pricingOf(e), e.ContextWindow};
  };
}

agent::IdentityProfileFunc identityResolver(const BuildState& st) {
  // The pointers passed on point at the lambda's own copies, which live as long as the resolver.
  return [cfg = st.cfg, ref = st.modelRef, entry = st.entry](std::string_view model,
                                                             std::string_view effort) {
    return subagentEffectiveIdentity(&cfg, ref, &entry, model, effort);
  };
}

std::shared_ptr<tool::Tool> newTaskTool(const BuildState& st) {
  const config::AgentConfig& a = st.cfg.Agent;
  agent::TaskToolOptions o;
  o.Prov = st.prov;
  o.Pricing = pricingOf(st.entry);
  o.ParentReg = st.reg;
  o.MaxSteps = st.stepLimit;
  o.ContextWindow = st.entry.ContextWindow;
  o.SoftCompactRatio = a.SoftCompactRatio;
  o.CompactRatio = a.CompactRatio;
  o.CompactForceRatio = a.CompactForceRatio;
  o.Temperature = a.Temperature;
  o.ArchiveDir = config::ArchiveDir();
  o.SysPrompt = std::string(kSubagentSystemPrompt);
  o.Gate = st.gate;
  // Reads the "task" key of a per-tool map, or returns empty when the key is absent.
  auto forTask = [](const config::StringMap& m) {
    auto it = m.find("task");
    return it == m.end() ? std::string() : it->second;
  };
  // The task tool's own entry is listed ahead of the general sub-agent setting.
  o.SubagentModel = firstNonEmpty({forTask(a.SubagentModels), a.SubagentModel});
  o.SubagentEffort = firstNonEmpty({forTask(a.SubagentEfforts), a.SubagentEffort});
  o.ResolveProvider = taskProviderResolver(st);
  o.Hooks = st.hooks;
  return agent::NewTaskTool(std::move(o))
      ->WithTranscripts(st.transcripts, st.root, st.modelRef, st.entry.Effort)
      ->WithTranscriptIdentityResolver(identityResolver(st));
}

skill::ProfileResolver profileResolver(const BuildState& st) {
  return [cfg = st.cfg](const skill::Skill& sk) -> std::shared_ptr<const event::Profile> {
    std::string model = subagentModelRef(&cfg, sk);
    std::string effort = subagentEffortRef(&cfg, sk);
    // Returns null when the skill names neither model nor effort, so callers can tell "no profile"
    // from an empty one.
    if (model.empty() && effort.empty()) return nullptr;
    return std::make_shared<const event::Profile>(event::Profile{model, effort});
  };
}

skill::SubagentRunner subagentRunner(const BuildState& st) {
  // The runner outlives Build: it keeps its own copies and shares of what it needs.
  auto b = std::make_shared<BuildState>();
  b->cfg = st.cfg;
  b->entry = st.entry;
  b->modelRef = st.modelRef;
  b->proxy = st.proxy;
  b->prov = st.prov;
  b->root = st.root;
  b->stepLimit = st.stepLimit;
  b->gate = st.gate;
  b->transcripts = st.transcripts;
  // The copy's cleanup list is empty and disarmed, so destroying it when the runner goes runs
  // nothing.
  b->cleanup.disarm();
  std::weak_ptr<tool::Registry> weakReg = st.reg;  // the registry holds the tools holding this
  return [b, weakReg](const base::Context& ctx, const skill::Skill& sk, std::string_view task,
                      const skill::SubagentRunOptions& o) -> tool::Result {
    // Once the session's registry is destroyed, the runner refuses instead of running with no
    // tools.
    auto reg = weakReg.lock();
    if (!reg) return {"", base::NewError("subagent: the session's tools are gone")};
    std::string modelRef = subagentModelRef(&b->cfg, sk);
    std::string effortRef = subagentEffortRef(&b->cfg, sk);
    // Defaults to the session's provider, pricing and context window. A skill profile with a model
    // or effort replaces all three through the same resolver the task tool uses.
    agent::SubagentRuntime rt{b->prov, pricingOf(b->entry), b->entry.ContextWindow};
    if (!modelRef.empty() || !effortRef.empty()) {
      auto resolved = taskProviderResolver(*b)(modelRef, effortRef);
      if (!resolved) {
        return {"", base::WithCause(fmt::format("subagent skill {} profile: {}",
                                                base::GoQuote(sk.Name), resolved.error().message()),
                                    resolved.error())};
      }
      rt = *resolved;
    }
    // The sub-agent sees only the skill's allowed tools, with the sub-agent meta tools passed as
    // well.
    auto tools = agent::FilterRegistry(*reg, sk.AllowedTools, agent::SubagentMetaTools());
    auto prepared = prepareSkillRun(*b, ctx, sk, tools, modelRef, effortRef, o);
    if (!prepared) return {"", prepared.error()};
    std::shared_ptr<agent::SubagentRun> run = prepared->run;
    // Releases the prepared run on every return path below, including errors from running or
    // saving.
    struct Release {
      agent::SubagentRun& r;
      ~Release() { r.Release(); }
    } release{*run};
    // The calling tool call's gate and hooks come first, so the user's approver and the
    // pre-tool hooks see the sub-agent's calls; the shared gate only stands in without them.
    agent::ParentChecks checks = agent::ParentChecksFrom(ctx);
    agent::AgentOptions ao;
    // A zero first argument leaves the step limit to subagentStepLimit, given the session's limit.
    ao.MaxSteps = agent::subagentStepLimit(0, b->stepLimit);
    ao.Temperature = b->cfg.Agent.Temperature;
    ao.Pricing = rt.Pricing;
    ao.Gate = checks.Gate ? checks.Gate : b->gate;
    ao.Hooks = agent::SubagentToolHooks(checks.Hooks);
    ao.ContextWindow = rt.ContextWindow;
    ao.ArchiveDir = config::ArchiveDir();
    auto answer =
        agent::RunSubAgentWithSession(ctx, rt.Provider, tools, run->Session, task, std::move(ao),
                                      agent::NestedSink(ctx, event::NopSink()));
    // An ephemeral run has nothing to save, so its answer or error is returned as is.
    if (!prepared->persisted) return tool::ResultOf(std::move(answer));
    if (!answer) {
      // A failed run is still saved as failed. A save error is joined to the run's error, and a
      // successful save adds an empty error.
      auto saved = agent::SaveFailed(b->transcripts, run.get());
      return {"", base::Join({answer.error(), saved ? base::Error() : saved.error()})};
    }
    // If saving the completion fails, the run is recorded as failed instead, and both errors are
    // joined.
    if (auto done = agent::SaveCompleted(b->transcripts, run.get()); !done) {
      auto saved = agent::SaveFailed(b->transcripts, run.get());
      return {"", base::Join({done.error(), saved ? base::Error() : saved.error()})};
    }
    return {agent::FormatSubagentResult(run->Ref, *answer), {}};
  };
}

installsource::MCPConnector mcpConnector(const Options& opts, std::shared_ptr<plugin::Host> host,
                                         const base::Context& ctx,
                                         std::shared_ptr<tool::Registry> reg) {
  std::weak_ptr<tool::Registry> weakReg = reg;
  return [stderrWriter = opts.Stderr, host, ctx, weakReg](const config::PluginEntry& entry)
             -> std::expected<installsource::MCPConnectResult, base::Error> {
    // Builds the spec from a one-entry list, so the spec matches how configured servers are built.
    plugin::Spec spec = PluginSpecs({entry}).front();
    if (stderrWriter) spec.Stderr = stderrWriter;
    auto tools = host->Add(ctx, spec);
    if (!tools) return base::Fail(tools.error());
    // If the registry is gone, the server stays connected in the host but its tools are not
    // registered. ToolCount still reports them.
    auto reg = weakReg.lock();
    if (reg) {
      // Removing the server's prefix first drops any lazy placeholders for the same server before
      // the live tools go in.
      reg->RemovePrefix(plugin::ToolPrefix(spec.Name));
      for (const auto& t : *tools) reg->Add(t);
    }
    installsource::MCPConnectResult r;
    r.ToolCount = static_cast<int>(tools->size());
    r.Disconnect = [host, weakReg, name = spec.Name] {
      auto [prefix, removed] = host->Remove(name);
      // A server the host no longer has is left alone, and its tools are not touched.
      if (!removed) return;
      if (auto reg = weakReg.lock()) reg->RemovePrefix(prefix);
    };
    return r;
  };
}

installsource::OnDisconnectFunc mcpDisconnector(std::shared_ptr<plugin::Host> host,
                                                std::shared_ptr<tool::Registry> reg) {
  std::weak_ptr<tool::Registry> weakReg = reg;
  return [host, weakReg](const std::string& name) {
    auto [prefix, removed] = host->Remove(name);
    // Returns false when the host had no such server, so callers can report it.
    if (!removed) return false;
    if (auto reg = weakReg.lock()) reg->RemovePrefix(prefix);
    return true;
  };
}

std::string installSubject(const std::vector<installsource::action>& actions) {
  std::string out;
  for (const installsource::action& a : actions) {
    std::string what;
    // MCP actions show their URL, or else the command with its arguments separated by spaces.
    // Other kinds show their source. Example: command "npx" with args "-y" and "pkg" shows "npx -y
    // pkg".
    if (a.Kind == "mcp") {
      if (!a.URL.empty()) {
        what = a.URL;
      } else {
        what = a.Command;
        for (const auto& arg : a.Args) what += " " + arg;
      }
    } else {
      what = a.Source;
    }
    // The destination is the config path for MCP actions and the target for all others.
    std::string where = a.Kind == "mcp" ? a.ConfigPath : a.Target;
    std::string line =
        fmt::format("{} {} [{}] {} → {}", a.Action, a.Name, a.RiskLevel, what, where);
    // Env entries come first, then headers, each as " key=value" after masking.
    for (const auto* values : {&a.Env, &a.Headers}) {
      for (const auto& [k, v] : installsource::maskValues(*values)) line += " " + k + "=" + v;
    }
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

installsource::ApprovalFunc installApproval(
    std::shared_ptr<std::weak_ptr<control::Controller>> holder) {
  return [holder](const base::Context& ctx,
                  const std::vector<installsource::action>& actions) -> base::Status {
    // Only a front end that talks to a user gives the agent an asker (interactive approval);
    // without one nobody could answer, so the install is refused at once.
    auto controller = holder->lock();
    // The holder is empty until the controller exists and expires after it is gone. In either
    // case, or with no asker in the call context, the install is refused.
    if (!controller || !agent::CallContext(ctx).Asker) {
      return base::Fail(base::NewError("no user is available to approve installs"));
    }
    auto allowed =
        controller->RequestAlwaysAskApproval(ctx, "install_source", installSubject(actions));
    // An error from the approval request is passed on. A plain "no" from the user becomes its own
    // error.
    if (!allowed) return base::Fail(allowed.error());
    if (!*allowed) return base::Fail(base::NewError("the user did not allow the install"));
    return {};
  };
}

std::vector<command::SlashEntry> slashEntries(const std::vector<skill::Skill>& skills,
                                              const std::vector<command::Command>& commands) {
  std::vector<command::SlashEntry> out;
  for (const skill::Skill& s : skills) {
    // Skills take no argument hint. Their arguments are joined with single spaces, so ["a", "b"]
    // renders with "a b".
    out.push_back({s.Name, s.Description, "", [s](const std::vector<std::string>& args) {
                     std::string joined;
                     for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
                     return skill::Render(s, joined);
                   }});
  }
  for (const command::Command& c : commands) {
    out.push_back({c.Name, c.Description, c.ArgHint,
                   [c](const std::vector<std::string>& args) { return c.Render(args); }});
  }
  return out;
}

}  // namespace tarnwick::boot
