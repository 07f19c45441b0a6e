// Shell commands under the permission policy: which commands only look at things, which
// ones deserve a danger label, and the rule texts stored when the user approves a call
// "always" or "for this session". Pure functions over fixed tables.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::permission {

/// True when the command is one plain command that neither writes nor runs other
/// programs: a read-only command or sub-command ("ls", "git status") without arguments
/// that make it write or run programs, and without shell syntax.
bool isReadOnlyBashSubject(std::string_view command);

/// The label of the first danger pattern ("recursive delete", "force push" ...) that
/// matches the command's words joined by single blanks, or any command the line runs as
/// bash reads it (quotes removed, paths and wrappers stepped over); else an empty text.
std::string BashDangerWarning(std::string_view command);

/// The reusable prefix subject of a command ("git status:*", "npm run build:*"), or an
/// empty text when none may be derived (one word, shell syntax, a danger label).
std::string BashCommandPrefix(std::string_view command);

/// The rule text stored when a call is approved "always": 'Bash(<prefix>)' for a shell
/// command with a prefix, the literal 'Bash=<command>' for one without, the literal
/// '<tool>=<subject>' for any other tool's subject of several lines (how the gate shows a
/// call that names several subjects), "Edit" for the file-mutating tools, else the bare
/// tool name.
std::string RememberRuleForScope(std::string_view tool, std::string_view subject);

/// The rule text granted for the rest of the session; the same text as
/// RememberRuleForScope.
std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject);

}  // namespace tarnwick::permission
