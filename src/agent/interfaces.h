// The interfaces through which the session controller, the permission gate, the hook
// runner and the terminal renderer meet the agent. Kept apart from agent.h so that their
// implementers include only this light header.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/message.h"

namespace tarnwick::agent {

/// The user input of one turn: a text, a list of content parts (attached images), or any
/// other JSON value, stored in the user message unchanged.
using Input = provider::Content;

/// Carries out one user turn. Implemented by Agent and by the planner/executor
/// coordinator; the controller calls Run once per turn, one turn at a time.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Status Run(const base::Context& ctx, const Input& input) = 0;
};

/// The answer of a permission check. Allowed calls have no reason and no error; a failed
/// check (for example a cancelled approval) carries its error beside the reason.
struct GateResult {
  bool Allowed = false;
  std::string Reason;
  base::Error Err;
};

/// The permission check before every tool call. May block while the user is asked.
/// Called concurrently for the read-only calls of one answer, so it must be thread-safe.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual GateResult Check(const base::Context& ctx, std::string_view tool,
                           std::string_view args, bool readOnly) = 0;
};

/// The interactive user, reached by tools (the ask tool) through the call context.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual std::expected<std::vector<event::AskAnswer>, base::Error> Ask(
      const base::Context& ctx, const std::vector<event::AskQuestion>& questions) = 0;
};

/// The answer of a pre-tool hook: Block refuses the call, with Reason shown to the model.
struct HookBlock {
  bool Block = false;
  std::string Reason;
};

/// User hook commands around model answers, tool calls, compaction and sub-agents.
/// PreToolUse and PostToolUse are called concurrently for parallel read-only calls.
class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  /// Whether any hook rewrites the model's reasoning.
  virtual bool HasPostLLMCall() = 0;
  /// The reasoning to keep for step number step (1, 2, ...); the input when no hook
  /// replaces it.
  virtual std::string PostLLMCall(const base::Context& ctx, std::string_view reasoning,
                                  int step) = 0;
  virtual void PostToolUse(const base::Context& ctx, std::string_view tool,
                           std::string_view args, std::string_view output) = 0;
  /// Extra focus text for a compaction summary.
  virtual std::string PreCompact(const base::Context& ctx, std::string_view trigger) = 0;
  virtual HookBlock PreToolUse(const base::Context& ctx, std::string_view tool,
                               std::string_view args) = 0;
  virtual void SubagentStop(const base::Context& ctx, std::string_view output) = 0;
};

/// Turns markdown into terminal text; used by the plain-text event printer.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual std::string Render(std::string_view markdown) = 0;
};

/// Optional second face of a tool that runs on a model and effort of its own (the task
/// tool, skill tools): the profile one call will run on, or none.
class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  virtual std::shared_ptr<const event::Profile> ResolveProfile(std::string_view args) = 0;
};

}  // namespace tarnwick::agent
