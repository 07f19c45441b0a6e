// The permission rule language: decisions, rule texts, the policy built from the
// configuration, and the matching of one rule against one tool call. Everything here is
// a pure function of its arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::permission {

/// What happens to a tool call: it runs, the user is asked, or it is refused.
enum class Decision : int { kAllow = 0, kAsk = 1, kDeny = 2 };

/// "allow", "ask", "deny"; "unknown" for any other value.
std::string String(Decision d);

/// The mode text of the configuration, trimmed and lower-cased: "deny" and "allow" give
/// those decisions, everything else (empty, "ask", unknown words) gives ask.
Decision ParseDecision(std::string_view text);

/// One parsed rule text: 'Bash', 'Bash(git status:*)', 'Bash=git status', 'Edit(src/*)'.
struct Rule {
  std::string Tool;      // as written (trimmed); aliases are resolved when matching
  std::string Subject;   // empty: every call of the tool
  bool Literal = false;  // Subject is compared by exact equality, not as a pattern

  bool operator==(const Rule&) const = default;
};

/// Parses one rule text; nothing when the text is no rule (empty, blank, '(x)').
std::optional<Rule> ParseRule(std::string_view text);

/// The permission policy: the mode decides calls that no rule decides and that are not
/// read-only. A plain value; copies are independent.
struct Policy {
  Decision Mode = Decision::kAsk;
  std::vector<Rule> Allow;
  std::vector<Rule> Ask;
  std::vector<Rule> Deny;

  /// DecideSubjects with every subject the JSON arguments name (Subjects).
  Decision Decide(std::string_view tool, bool readOnly, std::string_view argsJSON) const;
  /// A call that names several subjects is judged against all of them, since the policy
  /// cannot know which one the tool acts on: a deny or ask rule matches when it matches any
  /// of them, an allow rule only when it matches every one. No subjects is one empty
  /// subject; one subject (or several equal ones) is decided as DecideSubject decides it.
  Decision DecideSubjects(std::string_view tool, bool readOnly,
                          std::span<const std::string> subjects) const;
  /// Deny rules, then ask rules, then allow rules or the read-only flag, then the mode.
  /// A bash deny or ask rule also matches when any command the line runs (each simple
  /// command, each command behind a wrapper, read as bash reads its words) matches it, and
  /// whenever the line cannot be read with certainty; allow rules match only as written.
  Decision DecideSubject(std::string_view tool, bool readOnly, std::string_view subject) const;
};

/// Builds a policy; rule texts that do not parse are dropped silently.
Policy New(std::string_view mode, const std::vector<std::string>& allow,
           const std::vector<std::string>& ask, const std::vector<std::string>& deny);

/// The subject of a call: the first of "command", "file_path", "path", "pattern" whose
/// value is a non-empty JSON string; empty when the arguments are no JSON object. Keys are
/// found as the tools find them (base::FindField: "COMMAND" is "command").
std::string Subject(std::string_view argsJSON);

/// Every subject the call names: the distinct non-empty string values of those four keys,
/// in that order, so the first is Subject. Empty when there is none. More than one means
/// the call is ambiguous: a tool reads only its own key, which may not be the first.
std::vector<std::string> Subjects(std::string_view argsJSON);

/// True when the one rule of ruleText matches the call; a text that is no rule matches
/// nothing.
bool RuleMatchesString(std::string_view ruleText, std::string_view tool, std::string_view subject);

/// True when every call that rule b matches is also matched by rule a (conservative: a
/// false answer does not prove the opposite).
bool RuleCoversString(std::string_view a, std::string_view b);

/// The tools that change files and that the rule tool "Edit" stands for.
bool IsFileMutationTool(std::string_view tool);

/// The canonical tool of a rule: "bash" for "bash"/"Bash", "file_mutation" for
/// "edit"/"Edit"/"file_mutation", else the trimmed text itself.
std::string canonicalRuleTool(std::string_view tool);

/// True when one rule matches the call (tool and subject).
bool ruleMatches(const Rule& rule, std::string_view tool, std::string_view subject);

/// Whole-text glob: "?" one byte, "*" any run of bytes (including "/" and blanks), every
/// other byte itself; no classes, no escapes.
bool matchGlob(std::string_view pattern, std::string_view text);

}  // namespace tarnwick::permission
