/*
 * Builds the skills section that is appended to a system prompt. ApplyIndex turns each skill into
 * one line through indexLine, joins the lines, and cuts the whole block to a fixed rune budget. It
 * then places the block after the prompt, under a fixed header and inside a fenced code block.
 * Lengths are counted in runes rather than bytes, so multi-byte text such as the tag's emoji
 * counts as one character each.
 */
#include "skill/index.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::skill {
namespace {

constexpr std::string_view kSubagentTag = " [🧬 subagent]";
constexpr size_t kLineBudget = 130;
constexpr size_t kBlockRunes = 4000;

constexpr std::string_view kHeader =
    "# Skills — playbooks you can invoke\n"
    "\n"
    "The block below is a one-line index of playbooks; scan it before starting any "
    "non-trivial piece of work. Each entry is a built-in or user-authored playbook. When an "
    "untagged (inline) skill is even plausibly relevant, invoke it before you continue: loading "
    "one is cheap, and its body comes back as a tool result that you then act on. Entries "
    "tagged [🧬 subagent] are the heavy path, for context-heavy work only: they run in an "
    "isolated subagent whose tool calls and reasoning never enter your context; only its final "
    "answer comes back. Call a skill as run_skill({ name: \"<skill-name>\", arguments: "
    "\"<task>\" }), passing the bare identifier as name (for example \"explore\") and never the "
    "tag. Where a built-in subagent skill has a dedicated top-level tool of its own (explore, "
    "research, review, security_review), prefer that tool. For a subagent skill the arguments "
    "are the whole task it receives, so make them self-contained. The user can invoke any of "
    "these skills directly as /<name>.";

// Newlines become spaces so that an entry stays on its single index line. A blank or
// whitespace-only description is replaced by a placeholder telling the user to add one, rather
// than leaving an empty tail after the dash.
std::string descriptionText(std::string_view description) {
  std::string d(description);
  for (char& c : d) {
    if (c == '\n') c = ' ';
  }
  std::string_view t = base::TrimSpace(d);
  if (t.empty()) {
    return "(no description — frontmatter is missing a \"description:\" line; tell the user to "
           "add one)";
  }
  return std::string(t);
}

}  // namespace

std::string clipRunes(std::string_view s, size_t budget) {
  if (base::RuneCount(s) <= budget) return std::string(s);
  // Budgets of 0 and 1 both keep the first rune, so a non-empty description never shrinks to
  // nothing.
  if (budget <= 1) return std::string(base::FirstRunes(s, 1));
  // One rune is reserved for the ellipsis: with budget 5, "abcdefg" becomes "abcd…", which is
  // exactly 5 runes.
  return std::string(base::FirstRunes(s, budget - 1)) + "…";
}

std::string indexLine(const Skill& s) {
  std::string_view tag = s.RunAs == kRunAsSubagent ? kSubagentTag : std::string_view();
  size_t used = base::RuneCount(s.Name) + base::RuneCount(tag);
  // The budget covers only the name, the tag and the description; the "- " and " — " separators
  // are not counted. With the tag (13 runes), the name "explore" uses 20 runes, leaving 110 for
  // the description. A name and tag that reach 130 runes leave a budget of 1.
  size_t budget = used + 1 > kLineBudget ? 1 : kLineBudget - used;
  return "- " + s.Name + std::string(tag) + " — " +
         clipRunes(descriptionText(s.Description), budget);
}

std::string ApplyIndex(std::string_view prompt, const std::vector<Skill>& skills) {
  if (skills.empty()) return std::string(prompt);
  std::string block;
  for (const Skill& s : skills) {
    if (!block.empty()) block += '\n';
    block += indexLine(s);
  }
  size_t runes = base::RuneCount(block);
  // The cut falls at exactly 4000 runes, possibly mid-line, and the note reports the dropped
  // count: a block of 4500 runes ends with "… (truncated 500 chars)".
  if (runes > kBlockRunes) {
    block = std::string(base::FirstRunes(block, kBlockRunes)) +
            fmt::format("\n… (truncated {} chars)", runes - kBlockRunes);
  }
  return std::string(prompt) + "\n\n" + std::string(kHeader) + "\n\n```\n" + block + "\n```";
}

}  // namespace tarnwick::skill
