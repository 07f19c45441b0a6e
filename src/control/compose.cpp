/*
 * Builds the text sent for a turn and parses typed lines into things to run. Compose puts the note
 * blocks, the plan-mode preamble and the active-goal block in front of the typed text.
 * StripComposePrefixes undoes the leading part by consuming note blocks with one regex and then
 * dropping the preamble, with or without its break. The line parsers share commandRest and
 * splitSlashLine. The custom command, skill and MCP prompt lookups each match the line's first
 * word by exact name.
 */
#include "control/compose.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <map>

#include "base/text.h"
#include "plugin/host.h"
#include "skill/tools.h"

namespace tarnwick::control {

namespace {

/// One leading note block of a composed prompt, with the white space and line feed after it.
const RE2& leadingNoteBlock() {
  // (?s) lets a block span lines, and the lazy .*? stops each match at the first closing tag. A
  // match also needs a line feed after the tag, so a block that ends the text without one is left
  // in place.
  static const RE2 re(
      R"((?s)^\s*<(?:memory-update|background-jobs)>.*?</(?:memory-update|background-jobs)>\s*\n)",
      RE2::Quiet);
  return re;
}

// Copies the text between hits and appends the replacement, so inserted text is never scanned
// again. For example, "a</x>b" with from "</x>" and to "<\/x>" gives "a<\/x>b".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

/// The trimmed line's rest after cmd when the line is exactly cmd or cmd followed by a
/// space or tab; the rest is trimmed.
std::optional<std::string> commandRest(std::string_view line, std::string_view cmd) {
  // For "  /goal  ship it " the trimmed line is "/goal  ship it" and its rest begins with a blank,
  // so "ship it" is returned. "/goals" is refused because its rest begins with 's'.
  std::string_view t = base::TrimSpace(line);
  if (!t.starts_with(cmd)) return std::nullopt;
  std::string_view rest = t.substr(cmd.size());
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  return std::string(base::TrimSpace(rest));
}

}  // namespace

std::string PlanModePreamble() {
  return std::string(kPlanModePreamble) + std::string(kPlanModePreambleBreak);
}

std::string ActiveGoalBlock(std::string_view goal) {
  std::string out = "<active-goal>\n";
  // Escaping the closing tag means a goal that contains "</active-goal>" cannot end the block
  // before the instruction.
  out += replaceAll(base::TrimSpace(goal), "</active-goal>", "<\\/active-goal>");
  out += "\n\n";
  out += kGoalInstruction;
  out += "\n</active-goal>";
  return out;
}

std::string Compose(const ComposeInput& in, std::string_view text) {
  std::string out;
  // The order matters because StripComposePrefixes consumes note blocks first and the preamble
  // after them. Both note blocks must therefore come before the preamble.
  if (!in.jobsNote.empty()) out += "<background-jobs>\n" + in.jobsNote + "\n</background-jobs>\n\n";
  if (!in.memoryNotes.empty()) {
    out += "<memory-update>\n";
    out += "The following project-memory changes were just made and apply from now on:\n";
    for (const auto& note : in.memoryNotes) out += "- " + note + "\n";
    out += "</memory-update>\n\n";
  }
  if (in.planMode) out += PlanModePreamble();
  // A blank goal, or any status other than exactly "running", leaves the text without a goal
  // block.
  if (!base::TrimSpace(in.goal).empty() && in.goalStatus == kGoalStatusRunning) {
    out += ActiveGoalBlock(in.goal) + "\n\n";
  }
  out += text;
  return out;
}

std::string StripComposePrefixes(std::string_view text) {
  // Each block is consumed where the previous one ended, so many blocks cost one pass.
  re2::StringPiece rest(text.data(), text.size());
  while (RE2::Consume(&rest, leadingNoteBlock())) {
  }
  std::string_view v(rest.data(), rest.size());
  // The full form with its blank line is tried first. The bare preamble covers text whose break
  // was already trimmed away.
  const std::string full = PlanModePreamble();
  if (v.starts_with(full)) v.remove_prefix(full.size());
  if (v.starts_with(kPlanModePreamble)) v.remove_prefix(kPlanModePreamble.size());
  return std::string(base::TrimSpace(v));
}

std::optional<std::string> MemoryQuickAddNote(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  // substr(1) drops only the hash, and the following blank or tab goes with the trim.
  if (!t.starts_with("# ") && !t.starts_with("#\t")) return std::nullopt;
  return std::string(base::TrimSpace(t.substr(1)));
}

std::optional<std::string> RememberCommandNote(std::string_view line) {
  return commandRest(line, "/remember");
}

std::optional<GoalCommand> ParseGoalCommand(std::string_view line) {
  std::optional<std::string> arg = commandRest(line, "/goal");
  if (!arg) return std::nullopt;
  // Keywords are compared in lower case, so "/goal OFF" clears the goal. A kSet objective still
  // keeps the user's case because *arg, not lower, is moved into it.
  std::string lower = base::ToLower(*arg);
  if (lower.empty() || lower == "status") return GoalCommand{GoalCommandAction::kShow, ""};
  if (lower == "off" || lower == "done" || lower == "stop" || lower == "clear") {
    return GoalCommand{GoalCommandAction::kClear, ""};
  }
  return GoalCommand{GoalCommandAction::kSet, std::move(*arg)};
}

std::optional<SlashWords> splitSlashLine(std::string_view line) {
  // Fields splits on runs of white space, so extra blanks give no empty arguments. Only one
  // leading slash is dropped, so "//x" names "/x".
  std::vector<std::string_view> words = base::Fields(line);
  if (words.empty()) return std::nullopt;
  SlashWords out;
  std::string_view name = words.front();
  if (name.starts_with('/')) name.remove_prefix(1);
  out.name = std::string(name);
  out.args.assign(words.begin() + 1, words.end());
  return out;
}

std::optional<std::string> CustomCommand(const std::vector<command::Command>& commands,
                                         std::string_view line) {
  std::optional<SlashWords> w = splitSlashLine(line);
  if (!w) return std::nullopt;
  for (const auto& c : commands) {
    // The first command whose name is exactly equal wins, and letter case matters.
    if (c.Name == w->name) return c.Render(w->args);
  }
  return std::nullopt;
}

std::optional<skill::Skill> skillByName(const skill::Store* store,
                                        const std::vector<skill::Skill>& skills,
                                        std::string_view name) {
  if (store) return store->Read(name);
  for (const auto& s : skills) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

std::optional<std::string> RunSkill(const skill::Store* store,
                                    const std::vector<skill::Skill>& skills,
                                    std::string_view line) {
  std::optional<SlashWords> w = splitSlashLine(line);
  if (!w) return std::nullopt;
  std::optional<skill::Skill> s = skillByName(store, skills, w->name);
  if (!s) return std::nullopt;
  // The remaining words are joined again with single blanks, so the line's original spacing is
  // lost.
  return skill::Render(*s, fmt::format("{}", fmt::join(w->args, " ")));
}

MCPPromptResult MCPPrompt(const base::Context& ctx, const plugin::Host* host,
                          std::string_view line) {
  if (!host) return {};
  std::optional<SlashWords> w = splitSlashLine(line);
  if (!w) return {};
  for (const plugin::Prompt& p : host->Prompts()) {
    if (p.Name != w->name) continue;
    std::map<std::string, std::string> args;
    // Words pair with declared arguments by position, and words beyond the declared arguments are
    // dropped.
    for (size_t k = 0; k < p.Args.size() && k < w->args.size(); ++k) {
      args[p.Args[k].Name] = w->args[k];
    }
    auto text = p.Get(ctx, args);
    // A failed fetch still reports found, with empty text and the server's error.
    if (!text) return {true, "", text.error()};
    return {true, std::move(*text), {}};
  }
  return {};
}

}  // namespace tarnwick::control
