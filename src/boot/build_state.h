// What the steps of Build share while it runs, and the pieces of Build that live in files
// of their own (MCP servers and language servers; sub-agents and tool callbacks). Internal
// to the composition root.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "agent/subagent_store.h"
#include "agent/task_tool.h"
#include "boot/build.h"
#include "command/command.h"
#include "config/config.h"
#include "installsource/install_source.h"
#include "netclient/netclient.h"
#include "plugin/host.h"
#include "provider/provider.h"
#include "skill/skill.h"
#include "skill/tools.h"
#include "tool/tool.h"

namespace tarnwick::boot {

/// Closes what a failing Build started, newest first; a successful Build disarms it.
class Cleanup {
 public:
  ~Cleanup() {
    if (!armed_) return;
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void disarm() { armed_ = false; }

 private:
  std::vector<std::function<void()>> fns_;
  bool armed_ = true;
};

/// The values the steps hand on to each other.
struct BuildState {
  base::Context ctx;
  Options opts;
  Writer warn;  ///< Options.Stderr, else the process's standard error
  std::string root;
  config::Config cfg;
  std::string modelRef;
  config::ProviderEntry entry;  ///< after the effort override
  std::shared_ptr<event::Sink> sink;
  netclient::ProxySpec proxy;
  std::shared_ptr<provider::Provider> prov;
  std::string prompt;
  std::shared_ptr<tool::Registry> reg;
  std::shared_ptr<plugin::Host> host;
  std::function<void()> closeFn;  ///< the MCP host, then the language-server manager
  int64_t stepLimit = 0;
  std::shared_ptr<agent::Gate> gate;
  std::shared_ptr<agent::ToolHooks> hooks;
  std::shared_ptr<agent::SubagentStore> transcripts;
  Cleanup cleanup;

  void notice(event::Level level, std::string text) const;
};

/// The entry's price as the agent takes it (absent without one).
std::shared_ptr<const provider::Pricing> pricingOf(const config::ProviderEntry& e);

/// The configured servers that start with the session, by tier, with the slow eager ones
/// moved to the lazy tier; the demotion messages in order.
struct TieredSpecs {
  std::vector<plugin::Spec> eager, lazy, background;
  std::vector<std::string> demotions;
};
TieredSpecs configuredSpecs(const config::Config& cfg);

/// Step 21: MCP servers by tier, the code graph and the language servers. Sets host and
/// closeFn, registers the tools and may append the code-graph section to the prompt.
void setupMCP(BuildState& st);

/// The task tool's provider resolver: another model and/or effort on top of the entry.
agent::ResolveProviderFunc taskProviderResolver(const BuildState& st);
/// The identity recorded for a run: subagentEffectiveIdentity over the configuration.
agent::IdentityProfileFunc identityResolver(const BuildState& st);
/// The task tool with the fields of the composition root.
std::shared_ptr<tool::Tool> newTaskTool(const BuildState& st);
/// The model and effort a skill runs on (unresolved), or none.
skill::ProfileResolver profileResolver(const BuildState& st);
/// The runner of skills that run as sub-agents.
skill::SubagentRunner subagentRunner(const BuildState& st);

/// install_source's connector: connects a plugin entry into the host under ctx and puts
/// its tools in place of any lazy entries of the same server.
installsource::MCPConnector mcpConnector(const Options& opts, std::shared_ptr<plugin::Host> host,
                                         const base::Context& ctx,
                                         std::shared_ptr<tool::Registry> reg);
/// install_source's disconnect callback: removes a connected server and its tools.
installsource::OnDisconnectFunc mcpDisconnector(std::shared_ptr<plugin::Host> host,
                                                std::shared_ptr<tool::Registry> reg);

/// The subject of an install approval: each action as "<action> <name> [<risk>] <what> →
/// <where>" with its env and header entries (masked) after it, joined by "; ".
std::string installSubject(const std::vector<installsource::action>& actions);
/// install_source's approval: the user is asked, always, through the controller that
/// holder names once New made it; with no interactive approval it refuses at once.
installsource::ApprovalFunc installApproval(
    std::shared_ptr<std::weak_ptr<control::Controller>> holder);

/// One slash entry per skill, then one per custom command.
std::vector<command::SlashEntry> slashEntries(const std::vector<skill::Skill>& skills,
                                              const std::vector<command::Command>& commands);

}  // namespace tarnwick::boot
