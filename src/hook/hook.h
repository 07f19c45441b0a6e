// Lifecycle hooks: the user's own shell commands run at fixed points of a conversation,
// read from the project's and the user's settings files, each fed a JSON line describing
// the event. The two blocking events can veto what they precede.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::hook {

using Event = std::string;
inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kPostLLMCall = "PostLLMCall";
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kNotification = "Notification";
inline constexpr std::string_view kPreCompact = "PreCompact";

/// The ten events in the order a settings file is walked.
const std::vector<std::string_view>& Events();
/// PreToolUse and UserPromptSubmit.
bool IsBlocking(std::string_view event);
/// 5 s for the blocking events, 30 s for the others.
std::chrono::milliseconds defaultTimeout(std::string_view event);

/// One hook object of a settings file.
struct HookConfig {
  std::string Match;
  std::string Command;
  std::string Description;
  int64_t Timeout = 0;  // milliseconds; 0 or less selects the event's default
  std::string Cwd;
};

/// One loaded hook: its settings, its event, "project" or "global", and its file.
struct ResolvedHook : HookConfig {
  std::string Event;
  std::string Scope;
  std::string Source;
  std::chrono::milliseconds timeout() const;
};

/// The document a hook reads on standard input. Empty fields are left out.
struct Payload {
  std::string Event;
  std::string Cwd;
  std::string ToolName;
  std::string ToolArgs;  // raw JSON
  std::string ToolResult;
  std::string Prompt;
  std::string LastAssistantText;
  int64_t Turn = 0;
  std::string Message;
  std::string Trigger;
  std::string Reasoning;
};

/// The compact, HTML-safe JSON of a payload; fails when ToolArgs is not valid JSON.
std::expected<std::string, base::Error> MarshalPayload(const Payload& p);

/// The settings files: the user's one (empty when no home directory is known, so no
/// file relative to the working directory is ever read) and the project's.
std::string GlobalSettingsPath(std::string_view home = {});
std::string ProjectSettingsPath(std::string_view root);

/// What Load found: the hooks to run, and one warning for each settings file or hook entry
/// that could not be read, so that a guard that is not active never goes unnoticed.
struct Loaded {
  std::vector<ResolvedHook> Hooks;
  /// "hooks in <path>: entry <n>: <reason>; that entry is not active", or for a whole file
  /// "hooks in <path>: <reason>; its hooks are not active".
  std::vector<std::string> Warnings;
};

/// The hooks to run: the project's (only with a root and trust), then the user's. An entry
/// of the wrong shape is left out with a warning and its well-formed neighbours are kept.
/// Each file is read once by its identity (device and inode), so a project file that is
/// the user's own one (a workspace at the home folder) does not run its hooks twice.
Loaded Load(std::string_view root, std::string_view home, bool trusted);
/// Whether the project file declares at least one hook with a command, whatever the trust;
/// false when that file is the user's own settings file.
bool ProjectDefinesHooks(std::string_view root);
/// Whether a hook applies to a tool; only the tool events look at "match".
bool MatchesTool(std::string_view tool, const ResolvedHook& h);

struct SpawnInput {
  std::string Command;
  std::string Cwd;
  std::string Stdin;
  std::chrono::milliseconds Timeout{0};
};

struct SpawnResult {
  int ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  base::Error SpawnErr;
  bool Truncated = false;
};

using Spawner = std::function<SpawnResult(const base::Context&, const SpawnInput&)>;

/// Runs the command through /bin/sh -c in a process group of its own, the input on its
/// standard input, each output kept to 256 KiB. The hook is done when its process exits:
/// the rest of its group (background children that may hold the pipes) is killed and what
/// is already in the pipes is read. At the limit or on cancellation the whole group is
/// killed; the pipes get 0.5 s more before they are closed.
SpawnResult DefaultSpawner(const base::Context& ctx, const SpawnInput& in);

inline constexpr size_t kOutputCap = 262144;

enum class Decision { kPass, kWarn, kBlock, kError };
std::string_view DecisionName(Decision d);

struct Outcome {
  ResolvedHook Hook;
  hook::Decision Decision = Decision::kPass;
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool TimedOut = false;
  bool Truncated = false;
  std::chrono::nanoseconds Duration{0};
};

struct RunResult {
  std::string Event;
  std::vector<Outcome> Outcomes;
  bool Blocked = false;
};

/// Runs the hooks of the payload's event one after another, stopping at the first block.
RunResult Run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks,
              const Spawner& spawner, const Payload& payload);

/// The trust file; empty when no home directory is known.
std::string TrustPath(std::string_view home = {});
bool IsTrusted(std::string_view root, std::string_view home = {});
/// Records the root as trusted (2-space indent, sorted keys, mode 0644, replaced atomically).
base::Status Trust(std::string_view root, std::string_view home = {});

}  // namespace tarnwick::hook
