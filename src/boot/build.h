// The composition root: one call turns Options and the layered configuration of a
// workspace into a ready Controller with its provider, system prompt, tools, MCP servers,
// permission gate, hooks, agent and optional planner and auto-plan classifier. Problems
// that do not stop start-up travel as notice events on the wrapped sink.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/controller.h"
#include "event/event.h"
#include "netclient/netclient.h"
#include "plugin/server_entry.h"
#include "tool/builtin/workspace.h"
#include "tool/tool.h"

namespace tarnwick::boot {

/// Receives text: start-up warnings, the skill store's warnings and the MCP servers'
/// standard error. Called from several threads; it must guard itself.
using Writer = std::function<void(std::string_view text)>;

/// The inputs of Build.
struct Options {
  std::string Model;                          ///< empty: the configuration's default_model
  int64_t MaxSteps = 0;                       ///< 0 or less: the agent setting max_steps
  bool RequireKey = false;                    ///< true: a missing API key fails Build
  std::shared_ptr<event::Sink> Sink;          ///< absent: nothing is reported
  std::optional<std::string> EffortOverride;  ///< replaces the entry's effort
  Writer Stderr;                              ///< absent: the process's standard error
  std::string WorkspaceRoot;                  ///< empty: nearest ".git" above, else the cwd
  std::vector<plugin::Spec> ExtraPlugins;     ///< MCP servers always started eagerly
  std::string SessionDir;                     ///< empty: the configuration's session dir
};

/// What Build made, with the parts the controller does not show (the tool registry and
/// the system prompt): for listings of the tools and for tests.
struct Built {
  std::shared_ptr<control::Controller> controller;
  std::shared_ptr<tool::Registry> registry;
  std::string systemPrompt;
};

/// The workspace that binds the built-in tools to root under the configuration's sandbox,
/// write roots, bash time cap, search engine and proxy. What is wrong with the host
/// (no operating-system sandbox, no ripgrep) goes to warn.
tool::builtin::Workspace NewWorkspace(const config::Config& cfg, const std::string& root,
                                      const netclient::ProxySpec& proxy, const Writer& warn);

/// Build, returning the parts as well.
std::expected<Built, base::Error> BuildParts(const base::Context& ctx, Options opts);

/// Builds one controller. ctx becomes the controller's plugin context and the parent of
/// everything Build starts. A failing Build closes whatever it had started (job manager,
/// MCP host and its children, language servers, the code-graph install task).
std::expected<std::shared_ptr<control::Controller>, base::Error> Build(const base::Context& ctx,
                                                                       Options opts);

}  // namespace tarnwick::boot
