// What every kind of sub-agent shares: a runner that drives one prompt through a fresh
// agent on a given session and returns its final answer, the filters that cut a
// sub-agent's (or the planner's) tools out of the parent's registry, and the sink that
// shows a sub-agent's tool calls nested under the parent's calling tool call.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/session.h"
#include "base/context.h"
#include "event/event.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace tarnwick::agent {

/// The tools that start sub-agents or run or install skills: never handed to a sub-agent,
/// so that delegation stays one layer deep. A fresh copy per call.
std::vector<std::string> SubagentMetaTools();

/// Runs prompt once on a new agent over session; the last non-blank assistant text of the
/// session, or "sub-agent: <cause>" / "sub-agent finished without producing a final answer".
std::expected<std::string, base::Error> RunSubAgentWithSession(
    const base::Context& ctx, std::shared_ptr<provider::Provider> prov,
    std::shared_ptr<tool::Registry> reg, std::shared_ptr<Session> session,
    std::string_view prompt, AgentOptions opts, std::shared_ptr<event::Sink> sink);

/// The requested tools of parent (every tool when requested is empty), minus excluded and
/// unknown names, in request (else registration) order.
std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry& parent,
                                               const std::vector<std::string>& requested,
                                               const std::vector<std::string>& excluded);
/// The read-only tools of parent (none without one) minus excluded.
std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const tool::Registry* parent,
                                                       const std::vector<std::string>& excluded);
/// The planner's tools: read-only, without the meta tools and the tools that only make
/// sense in the executor (ask, bash_output, complete_step, slash_command, todo_write, wait).
std::shared_ptr<tool::Registry> PlannerToolRegistry(const tool::Registry* parent);

/// A sink that forwards a sub-agent's tool events to the sink of the calling tool call,
/// nested under it; fallback when ctx carries no call with a sink.
std::shared_ptr<event::Sink> NestedSink(const base::Context& ctx,
                                        std::shared_ptr<event::Sink> fallback);
/// NestedSink with the no-op sink as fallback.
std::shared_ptr<event::Sink> subSink(const base::Context& ctx);
/// Forwards tool_dispatch and tool_result events with Tool.ParentID = parentID and
/// Tool.ID = parentID + "/" + id; drops every other kind.
std::shared_ptr<event::Sink> subSinkFor(std::string parentID, std::shared_ptr<event::Sink> sink);

/// The permission gate and tool hooks of the conversation whose tool call is running. The
/// agent puts them into each tool call's context so that a sub-agent started by the call
/// passes the same gate (with its approver) and the same hooks as the parent's own calls.
struct ParentChecks {
  std::shared_ptr<agent::Gate> Gate;
  std::shared_ptr<ToolHooks> Hooks;
};
/// A context carrying the parent's gate and hooks; ctx itself when both are absent.
base::Context WithParentChecks(const base::Context& ctx, std::shared_ptr<agent::Gate> gate,
                               std::shared_ptr<ToolHooks> hooks);
/// The gate and hooks ctx carries (both empty when none).
ParentChecks ParentChecksFrom(const base::Context& ctx);

/// The parent's tool hooks as a sub-agent gets them: the pre- and post-tool hooks run for
/// its calls exactly as for the parent's; reasoning rewrites, compaction focus and the
/// sub-agent stop hook stay with the parent conversation. None for none.
std::shared_ptr<ToolHooks> SubagentToolHooks(std::shared_ptr<ToolHooks> parent);

}  // namespace tarnwick::agent
