// Prompt composition and the small parsers that turn a typed line into something to run:
// the blocks put in front of a turn's text (finished jobs, memory changes, plan-mode
// instructions, the active goal), their removal for replays, quick memory notes,
// /remember, /goal, custom commands, skills and MCP prompts invoked by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "command/command.h"
#include "skill/skill.h"

namespace tarnwick::plugin {
class Host;
}

namespace tarnwick::control {

/// The instructions put in front of every prompt while plan mode is on, without their
/// trailing blank line. The composer adds kPlanModePreambleBreak; the prefix tests of
/// replays, the auto-plan score and the planner test look for both forms.
inline constexpr std::string_view kPlanModePreamble =
    "[Plan mode — read-only. Explore the codebase first with the read-only tools: read_file, "
    "ls, grep, glob, web_fetch and task are available, and writing tools are refused by the "
    "harness. Then present a layered plan as your reply and stop: do not write files, edit "
    "code, or run bash commands with side effects. Write the plan as a two-level markdown "
    "list. Each phase is a top-level numbered item naming one coherent milestone, for example "
    "\"1. Add the config loader\". Beneath each phase, list its concrete, verifiable sub-steps "
    "as indented bullets, e.g. \"   - parse the TOML into Config\". Use plain numbered items "
    "for phases, not markdown headings (##, ###), so that both levels parse. Keep the phases "
    "few (about 2-6). The user will be asked to approve before any changes are made.]";
inline constexpr std::string_view kPlanModePreambleBreak = "\n\n";
/// The preamble as the composer writes it, blank line included.
std::string PlanModePreamble();

/// What the model is told about pursuing an active goal; its last sentence names the
/// status markers that the goal loop reads back.
inline constexpr std::string_view kGoalInstruction =
    "Pursue this goal autonomously across turns until it is completed. Prefer sensible "
    "defaults over asking the user; use ask only when you are truly blocked on a user-owned "
    "decision. Do not stop after describing a plan: execute the next useful step in this "
    "turn, then keep going. End every goal-mode assistant reply with exactly one status "
    "marker on its own line: [goal:continue], [goal:complete], or [goal:blocked:<short "
    "reason>].";

inline constexpr std::string_view kGoalStatusRunning = "running";

/// What the controller hands the composer, copied under its state lock: the notes are
/// already taken (each is shown to the model once).
struct ComposeInput {
  std::string jobsNote;                  ///< the finished-jobs note; empty: none
  std::vector<std::string> memoryNotes;  ///< pending memory notes, in order
  bool planMode = false;
  std::string goal;
  std::string goalStatus;
};

/// The text with, in this order, the background-jobs block, the memory-update block, the
/// plan-mode preamble and the active-goal block in front, each only when it applies.
std::string Compose(const ComposeInput& in, std::string_view text);

/// The active-goal block for a goal: the goal trimmed, any inner closing tag escaped, the
/// goal instruction; no trailing blank line.
std::string ActiveGoalBlock(std::string_view goal);

/// The typed text of a composed prompt: the leading note blocks and the preamble removed,
/// the rest trimmed. An active-goal block stays.
std::string StripComposePrefixes(std::string_view text);

/// "# note" (or "#<tab>note"): the note, trimmed. A lone "#" or "#word" is no note.
std::optional<std::string> MemoryQuickAddNote(std::string_view line);

/// "/remember" with an optional note: the note trimmed (empty for the bare command).
std::optional<std::string> RememberCommandNote(std::string_view line);

enum class GoalCommandAction : int { kShow = 1, kSet = 2, kClear = 3 };

struct GoalCommand {
  GoalCommandAction Action = GoalCommandAction::kShow;
  std::string Text;  ///< the objective for kSet, else empty
  bool operator==(const GoalCommand&) const = default;
};

/// "/goal", "/goal status", "/goal off|done|stop|clear" or "/goal <objective>".
std::optional<GoalCommand> ParseGoalCommand(std::string_view line);

/// The first word without one leading "/" and the remaining words; empty for a blank line.
struct SlashWords {
  std::string name;
  std::vector<std::string> args;
};
std::optional<SlashWords> splitSlashLine(std::string_view line);

/// A custom command named by the line's first word (one leading "/" dropped, exact name)
/// expanded with the remaining words.
std::optional<std::string> CustomCommand(const std::vector<command::Command>& commands,
                                         std::string_view line);

/// The enabled skill of that exact name: the store alone decides when there is one,
/// otherwise the first of skills with that name.
std::optional<skill::Skill> skillByName(const skill::Store* store,
                                        const std::vector<skill::Skill>& skills,
                                        std::string_view name);

/// The skill named by the line's first word, rendered with the remaining words.
std::optional<std::string> RunSkill(const skill::Store* store,
                                    const std::vector<skill::Skill>& skills, std::string_view line);

/// What MCPPrompt gives: not found, the prompt's text, or the server's error (found set, so
/// the caller reports it instead of trying the line otherwise).
struct MCPPromptResult {
  bool found = false;
  std::string text;
  base::Error err;
};

/// The MCP prompt named by the line's first word ("mcp__server__prompt", one leading "/"
/// dropped), fetched with the following words as its arguments in declaration order;
/// arguments without a word are left out, required ones too. No host: not found.
MCPPromptResult MCPPrompt(const base::Context& ctx, const plugin::Host* host,
                          std::string_view line);

}  // namespace tarnwick::control
