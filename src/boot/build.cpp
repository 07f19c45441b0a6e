/*
 * Assembles the program's controller in a fixed order of numbered steps, passing one BuildState
 * through helpers that each fill part of it. The configuration and model come first, since every
 * later step reads them; then the event sink, the jobs manager, the proxy, the HTTP client and the
 * provider. Next come the system prompt, the tool registry with its built-in, memory, skill,
 * install and slash-command tools, the permission gate and the hooks. The executing agent may then
 * be wrapped by a planner coordinator and paired with an auto-plan classifier before the
 * controller is made, and st.cleanup is disarmed only after that.
 */
#include "boot/build.h"

#include <fmt/format.h>

#include <cstdio>
#include <sstream>

#include "agent/agent.h"
#include "agent/ask_tool.h"
#include "agent/coordinator.h"
#include "agent/permission_gate.h"
#include "agent/session.h"
#include "agent/subagent_runner.h"
#include "base/text.h"
#include "boot/build_state.h"
#include "boot/core.h"
#include "boot/legacy_sessions.h"
#include "boot/remember.h"
#include "config/load.h"
#include "config/migrate.h"
#include "config/paths.h"
#include "control/autoplan.h"
#include "hook/hook.h"
#include "hook/runner.h"
#include "instruction/instruction.h"
#include "jobs/jobs.h"
#include "memory/tools.h"
#include "outputstyle/outputstyle.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "sandbox/sandbox.h"
#include "skill/index.h"
#include "tool/builtin/search.h"
#include "tool/builtin/workspace.h"

namespace tarnwick::boot {

namespace {

using base::Error;

Writer stderrWriter() {
  // The writer used when the options give none of their own.
  return [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
}

// Adds the newline, so each warning ends its own line.
void warnLine(const Writer& w, std::string_view line) { w(std::string(line) + "\n"); }

/// Steps 3 to 7: the configuration, the model entry with the effort override, the key.
base::Status loadConfig(BuildState& st, config::MigrationOutcome& migration) {
  // Runs before the configuration is loaded. Its outcome is only reported in startupNotices, once
  // the sink exists.
  migration = config::MigrateLegacyIfNeeded();
  auto cfg = config::LoadForRoot(st.root);
  if (!cfg) return base::Fail(cfg.error());
  st.cfg = std::move(*cfg);
  // An explicit model option wins over the configuration's default model.
  st.modelRef = st.opts.Model.empty() ? st.cfg.DefaultModel : st.opts.Model;
  auto entry = st.cfg.ResolveModel(st.modelRef);
  if (!entry) return base::Fail(unknownModelError(st.cfg, st.modelRef));
  st.entry = std::move(*entry);
  applyEffortOverride(st.entry, st.opts.EffortOverride);
  // The key is validated only when the caller requires it; otherwise startupNotices reports a
  // missing key as a notice and the build goes on.
  if (st.opts.RequireKey) {
    if (auto valid = st.cfg.Validate(st.modelRef); !valid) return base::Fail(valid.error());
  }
  return {};
}

/// Steps 9 to 11: what the start-up says before anything is started.
void startupNotices(BuildState& st, const config::MigrationOutcome& migration) {
  // A migration error wins; a result without an error gives an info notice; neither gives no
  // notice.
  const auto& [result, err] = migration;
  if (err) {
    st.notice(event::Level::kWarning, "config migration from ~/.tarnwick failed: " + err.message());
  } else if (result) {
    st.notice(event::Level::kInfo, result->Notice());
  }
  // What the trust gate held back of an untrusted project is said once, at start-up.
  if (std::string held = config::HeldBackNotice(st.cfg); !held.empty()) {
    st.notice(event::Level::kInfo, std::move(held));
  }
  migrateLegacySessionSources(st.sink);
  // The counterpart of the RequireKey check in loadConfig: when the key is not required, a named
  // but empty key variable is only reported here.
  if (!st.opts.RequireKey && !st.entry.APIKeyEnv.empty() && st.entry.APIKey().empty()) {
    st.notice(event::Level::kInfo,
              fmt::format("model {} is selected but its API key {} is not set — requests will "
                          "fail until you set it",
                          base::GoQuote(st.modelRef), st.entry.APIKeyEnv));
  }
}

/// Steps 14 to 18: base prompt, output style, language paragraph, memory and skills index.
struct PromptParts {
  std::shared_ptr<const instruction::Set> mem;
  std::vector<instruction::VerifyCheck> checks;
  std::shared_ptr<skill::Store> store;
  std::shared_ptr<skill::Store> allStore;
  std::vector<skill::Skill> skills;
  std::vector<skill::Skill> allSkills;
};

// Builds the prompt in layers, each wrapping the text so far: base prompt, output style, language
// paragraph, instructions, skills index. The host checks come from the same loaded instructions
// that the prompt is composed with.
base::Status buildPrompt(BuildState& st, PromptParts& parts, bool trusted) {
  auto base = st.cfg.ResolveSystemPrompt();
  if (!base) return base::Fail(base.error());
  st.prompt = std::move(*base);
  if (auto style = outputstyle::Resolve(st.cfg.Agent.OutputStyle, outputstyle::Dirs())) {
    st.prompt = outputstyle::Apply(st.prompt, *style);
  }
  st.prompt += kLanguageParagraph;
  instruction::LoadOptions lo;
  lo.trustedProject = trusted;
  auto mem =
      std::make_shared<instruction::Set>(instruction::Load(st.root, config::MemoryUserDir(), lo));
  parts.checks = instruction::ExtractHostChecks(mem->Docs);
  st.prompt = instruction::Compose(st.prompt, mem.get());
  parts.mem = mem;

  skill::StoreOptions so;
  so.ProjectRoot = st.root;
  so.CustomPaths = st.cfg.SkillCustomPaths();
  so.ExcludedPaths = st.cfg.SkillExcludedPaths();
  so.MaxDepth = static_cast<int>(st.cfg.SkillMaxDepth());
  so.TrustedProject = trusted;
  // all is copied before the disabled names are set, so allStore lists every skill, disabled ones
  // included. It also gets a silent writer, so discovery warnings are printed once, through store.
  skill::StoreOptions all = so;
  so.DisabledNames = st.cfg.DisabledSkillNames();
  if (st.opts.Stderr) {
    so.Stderr = [w = st.opts.Stderr](std::string_view line) { warnLine(w, line); };
  }
  all.Stderr = [](std::string_view) {};
  parts.store = skill::New(std::move(so));
  parts.allStore = skill::New(std::move(all));
  parts.skills = parts.store->List();
  parts.allSkills = parts.allStore->List();
  // Only the enabled skills go into the prompt's index.
  st.prompt = skill::ApplyIndex(st.prompt, parts.skills);
  return {};
}

}  // namespace

tool::builtin::Workspace NewWorkspace(const config::Config& cfg, const std::string& root,
                                      const netclient::ProxySpec& proxy, const Writer& warn) {
  // Mode, write roots and network access all come from the configuration for this root.
  sandbox::Spec sb{cfg.BashMode(), cfg.WriteRootsForRoot(root), cfg.Sandbox.Network};
  // Confined commands never see the user folder: it holds the credentials file.
  if (std::string user = config::MemoryUserDir(); !user.empty()) sb.Hidden = {user};
  // Only enforce mode warns when the sandbox cannot be used.
  if (sb.Mode == "enforce" && !sandbox::Available()) warnLine(warn, sandbox::UnavailableWarning());
  // The shell on this platform is always bash, so the PowerShell warning never applies.
  std::ostringstream searchWarn;
  std::string rg =
      tool::builtin::ResolveSearch(cfg.Tools.Search.Engine, cfg.Tools.Search.RgPath, &searchWarn);
  // Search resolution writes into a stream; its text goes out as one warning when it is not empty.
  if (!searchWarn.str().empty()) warn(searchWarn.str());
  tool::builtin::Workspace ws;
  ws.WorkDir = root;
  ws.WriteRoots = sb.WriteRoots;
  ws.Sandbox = sb;
  ws.BashTimeout = std::chrono::seconds(cfg.BashTimeoutSeconds());
  ws.RgPath = rg;
  ws.Proxy = proxy;
  return ws;
}

namespace {

/// Step 20: the built-in tools, bound to the workspace.
void addBuiltins(BuildState& st) {
  tool::builtin::Workspace ws = NewWorkspace(st.cfg, st.root, st.proxy, st.warn);
  // With a workspace root the workspace supplies its tools. Without one, AddWithoutWorkspace adds
  // tools to the registry and writes into a stream, which becomes a warning when it is not empty.
  if (!st.root.empty()) {
    for (auto& t : ws.Tools(st.cfg.Tools.Enabled)) st.reg->Add(std::move(t));
    return;
  }
  std::ostringstream unknown;
  tool::builtin::AddWithoutWorkspace(*st.reg, st.cfg.Tools.Enabled, ws, unknown);
  if (!unknown.str().empty()) st.warn(unknown.str());
}

/// Step 25: the hook runner; its notify function reports as warnings.
void setupHooks(BuildState& st, bool trusted) {
  hook::Loaded hooks = hook::Load(st.root, {}, trusted);
  for (const std::string& w : hooks.Warnings) st.notice(event::Level::kWarning, w);
  // The notify callback holds its own copy of the sink pointer, so the sink lives as long as the
  // callback does.
  std::shared_ptr<event::Sink> sink = st.sink;
  st.hooks = hook::NewRunner(std::move(hooks), st.root, [sink](const std::string& text) {
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kWarning;
    e.Text = text;
    sink->Emit(e);
  });
  // An untrusted project that defines hooks gets an info notice that tells how to trust them.
  if (hook::ProjectDefinesHooks(st.root) && !trusted) {
    st.notice(event::Level::kInfo,
              "this project defines hooks but they are not trusted — run /hooks trust to enable "
              "them");
  }
}

/// Step 33: the planner coordinator when a distinct planner model is configured.
struct Runner {
  std::shared_ptr<agent::Runner> runner;
  std::string label;
};

std::expected<Runner, Error> planner(const BuildState& st,
                                     const std::shared_ptr<agent::Agent>& exec,
                                     const instruction::Set& mem) {
  const config::AgentConfig& a = st.cfg.Agent;
  // The default is the executor itself, labelled with its model. It is returned when no planner is
  // set or the planner is the executor's own model.
  Runner out{exec, st.entry.Model};
  if (a.PlannerModel.empty()) return out;
  auto pe = st.cfg.ResolveModel(a.PlannerModel);
  if (!pe) {
    return base::Fail(base::NewError(fmt::format("planner_model {} is not a configured provider",
                                                 base::GoQuote(a.PlannerModel))));
  }
  // A planner on the executor's model would only repeat it, so the executor runs alone.
  if (pe->Model == st.entry.Model) return out;
  auto prov = NewProviderWithProxy(*pe, st.proxy);
  if (!prov) {
    return base::Fail(base::WithCause(
        fmt::format("planner {}: {}", base::GoQuote(a.PlannerModel), prov.error().message()),
        prov.error()));
  }
  agent::CoordinatorOptions co;
  co.Planner = *prov;
  // The planner session's prompt carries the trimmed instruction block.
  co.PlannerSess =
      agent::NewSession(agent::PlannerPromptWithContext(base::TrimSpace(instruction::Block(&mem))));
  co.PlannerPricing = pricingOf(*pe);
  co.PlannerReg = agent::PlannerToolRegistry(st.reg.get());
  co.Executor = exec;
  co.ExecutorProvider = st.prov;
  co.Sink = st.sink;
  // Decides for each task whether the planner runs before the executor.
  co.ShouldPlan = [](std::string_view task) { return control::TaskWarrantsPlanner(task); };
  co.Temperature = a.Temperature;
  co.PlannerOptions.MaxSteps = a.PlannerMaxSteps;
  co.PlannerOptions.MaxStepsKey = "agent.planner_max_steps";
  co.PlannerOptions.Gate = st.gate;
  co.PlannerOptions.ContextWindow = pe->ContextWindow;
  co.PlannerOptions.SoftCompactRatio = a.SoftCompactRatio;
  co.PlannerOptions.CompactRatio = a.CompactRatio;
  co.PlannerOptions.CompactForceRatio = a.CompactForceRatio;
  co.PlannerOptions.ArchiveDir = config::ArchiveDir();
  return Runner{agent::NewCoordinator(std::move(co)), st.entry.Model + " + planner " + pe->Model};
}

/// Step 34: the auto-plan classifier, or none.
std::expected<std::shared_ptr<control::AutoPlanClassifier>, Error> classifier(
    const BuildState& st) {
  const config::AgentConfig& a = st.cfg.Agent;
  // Auto-plan "off", in any case and with any surrounding space, means no classifier; so does an
  // empty classifier name. " OFF ", for example, gives none.
  if (base::AsciiLower(base::TrimSpace(a.AutoPlan)) == "off") return nullptr;
  if (a.AutoPlanClassifier.empty()) return nullptr;
  auto ce = st.cfg.ResolveModel(a.AutoPlanClassifier);
  if (!ce) {
    return base::Fail(
        base::NewError(fmt::format("auto_plan_classifier {} is not a configured provider",
                                   base::GoQuote(a.AutoPlanClassifier))));
  }
  auto prov = NewProviderWithProxy(*ce, st.proxy);
  if (!prov) {
    return base::Fail(
        base::WithCause(fmt::format("auto_plan_classifier {}: {}",
                                    base::GoQuote(a.AutoPlanClassifier), prov.error().message()),
                        prov.error()));
  }
  // A provider that resolved to null gives no classifier rather than an error.
  if (!*prov) return nullptr;
  return control::NewProviderAutoPlanClassifier(*prov);
}

}  // namespace

// Every notice goes through the sink as a kNotice event, so the sink must already be set: only
// from step 8 on.
void BuildState::notice(event::Level level, std::string text) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = level;
  e.Text = std::move(text);
  sink->Emit(e);
}

std::expected<Built, Error> BuildParts(const base::Context& ctx, Options opts) {
  BuildState st;
  st.ctx = ctx;
  st.opts = std::move(opts);
  // Warnings go to the caller's writer when one is given, else to stderr.
  st.warn = st.opts.Stderr ? st.opts.Stderr : stderrWriter();  // 1
  st.root = resolveWorkspaceRoot(st.opts.WorkspaceRoot);       // 2
  config::MigrationOutcome migration;
  if (auto loaded = loadConfig(st, migration); !loaded) {  // 3-7
    return base::Fail(loaded.error());
  }
  // The caller's sink is wrapped by event::Sync; without one, a no-op sink takes the events. It
  // must be set before startupNotices, which emits through it.
  st.sink = st.opts.Sink ? event::Sync(st.opts.Sink) : event::NopSink();  // 8
  startupNotices(st, migration);                                          // 9-11

  auto jobs = jobs::NewManager(st.sink);  // 12
  // Closing the jobs manager is added to the cleanup as soon as the manager exists.
  st.cleanup.add([jobs] { jobs->Close(); });
  st.proxy = st.cfg.NetworkProxySpec();
  // The proxy spec is validated before any client or provider is built with it.
  if (auto valid = netclient::Validate(st.proxy); !valid) return base::Fail(valid.error());
  auto httpClient = netclient::NewHTTPClient({}, {}, {}, {}, st.proxy);
  if (!httpClient) return base::Fail(httpClient.error());
  auto prov = NewProviderWithProxy(st.entry, st.proxy);  // 13
  if (!prov) return base::Fail(prov.error());
  st.prov = *prov;

  // Project trust is read once and used for instructions, skills, hooks and commands alike.
  bool trusted = hook::IsTrusted(st.root);
  PromptParts parts;
  if (auto built = buildPrompt(st, parts, trusted); !built) {  // 14-18
    return base::Fail(built.error());
  }
  st.reg = tool::NewRegistry();  // 19
  addBuiltins(st);               // 20
  setupMCP(st);                  // 21
  const config::AgentConfig& a = st.cfg.Agent;
  st.stepLimit = st.opts.MaxSteps > 0 ? st.opts.MaxSteps : a.MaxSteps;      // 22
  st.transcripts = agent::NewSubagentStoreForLogDir(config::SessionDir());  // 23
  permission::Policy policy = permission::New(st.cfg.Permissions.Mode, st.cfg.Permissions.Allow,
                                              st.cfg.Permissions.Ask, st.cfg.Permissions.Deny);
  st.gate = agent::NewPermissionGate(permission::NewGate(policy, nullptr));  // 24
  setupHooks(st, trusted);                                                   // 25
  st.reg->Add(newTaskTool(st));                                              // 26
  st.reg->Add(memory::NewRememberTool(parts.mem->Store));                    // 27
  st.reg->Add(memory::NewForgetTool(parts.mem->Store));
  st.reg->Add(agent::NewAskTool());
  skill::SubagentRunner runner = subagentRunner(st);  // 28
  skill::ProfileResolver profile = profileResolver(st);
  st.reg->Add(skill::NewRunSkillTool(parts.store, runner, profile));
  st.reg->Add(skill::NewReadSkillTool(parts.store));
  st.reg->Add(skill::NewInstallSkillTool(parts.store));
  // The install tool needs the controller, which is made only at the end. It gets this holder now,
  // and the holder is filled once control::New has returned.
  auto controllerHolder = std::make_shared<std::weak_ptr<control::Controller>>();  // 29
  st.reg->Add(
      installsource::NewTool(st.root, "", *httpClient, mcpConnector(st.opts, st.host, ctx, st.reg),
                             mcpDisconnector(st.host, st.reg), installApproval(controllerHolder)));
  for (auto& t : skill::BuiltinSubagentTools(parts.store, runner, {profile})) {  // 30
    st.reg->Add(std::move(t));
  }

  agent::AgentOptions ao;  // 31
  ao.MaxSteps = st.stepLimit;
  ao.Temperature = a.Temperature;
  ao.Pricing = pricingOf(st.entry);
  ao.Gate = st.gate;
  ao.ContextWindow = st.entry.ContextWindow;
  ao.SoftCompactRatio = a.SoftCompactRatio;
  ao.CompactRatio = a.CompactRatio;
  ao.CompactForceRatio = a.CompactForceRatio;
  ao.ArchiveDir = config::ArchiveDir();
  ao.Hooks = st.hooks;
  ao.Jobs = jobs;
  ao.ProjectChecks = parts.checks;
  // The executor's session starts with the fully composed prompt.
  auto exec = agent::New(st.prov, st.reg, agent::NewSession(st.prompt), st.sink, std::move(ao));

  command::Loaded commands =  // 32
      command::Load(config::UserCommandDirs(),
                    {config::ProjectCommandDirs(st.root), st.root, trusted});
  // The slash-command tool covers the enabled skills together with the loaded commands.
  st.reg->Add(command::NewSlashCommandTool(slashEntries(parts.skills, commands.Commands)));

  // Runs after every tool is registered, since the planner's tool registry is taken from st.reg.
  auto run = planner(st, exec, *parts.mem);  // 33
  if (!run) return base::Fail(run.error());
  auto cls = classifier(st);  // 34
  if (!cls) return base::Fail(cls.error());

  control::ControllerOptions co;  // 35-36
  co.Runner = run->runner;
  co.Executor = exec;
  co.Sink = st.sink;
  co.Policy = policy;
  co.Label = run->label;
  co.SystemPrompt = st.prompt;
  // A session folder from the options wins over the configured one.
  co.SessionDir = st.opts.SessionDir.empty() ? config::SessionDir() : st.opts.SessionDir;
  co.Host = st.host;
  co.Commands = commands.Commands;
  co.Skills = parts.skills;
  co.AllSkills = parts.allSkills;
  co.SkillStore = parts.store;
  co.AllSkillStore = parts.allStore;
  co.Hooks = std::static_pointer_cast<hook::Runner>(st.hooks);
  co.Mem = parts.mem;
  co.Cleanup = st.closeFn;
  co.BalanceURL = st.entry.BalanceURL;
  co.BalanceKey = st.entry.APIKey();
  co.BalanceClient = *httpClient;
  co.Jobs = jobs;
  co.Registry = st.reg;
  co.PluginCtx = ctx;
  co.CheckpointRoot = st.root;
  co.AutoPlan = a.AutoPlan;
  co.Classifier = *cls;
  // Remembered permission rules are written for this project's root, which is captured by value.
  co.OnRemember = [root = st.root](const std::string& rule) {
    return rememberPermissionRuleForProject(root, rule);
  };
  auto controller = control::New(std::move(co));
  *controllerHolder = controller;
  // Reached only when every step has succeeded, so the cleanup is disarmed only on success.
  st.cleanup.disarm();
  return Built{controller, st.reg, st.prompt};
}

std::expected<std::shared_ptr<control::Controller>, Error> Build(const base::Context& ctx,
                                                                 Options opts) {
  // Runs BuildParts and keeps only the controller, passing any error on unchanged.
  auto built = BuildParts(ctx, std::move(opts));
  if (!built) return base::Fail(built.error());
  return built->controller;
}

}  // namespace tarnwick::boot
