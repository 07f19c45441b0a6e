#include "permission/policy.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/json_keys.h"
#include "base/text.h"
#include "permission/command_words.h"
#include "permission/shell.h"

namespace tarnwick::permission {
namespace {

constexpr std::string_view kBash = "bash";
constexpr std::string_view kFileMutation = "file_mutation";

// The argument keys that carry a call's subject, in the order they are tried.
constexpr std::array<std::string_view, 4> kSubjectKeys = {"command", "file_path", "path",
                                                          "pattern"};

std::vector<Rule> parseRules(const std::vector<std::string>& texts) {
  std::vector<Rule> rules;
  for (const std::string& t : texts) {
    if (auto r = ParseRule(t)) rules.push_back(std::move(*r));
  }
  return rules;
}

// The base of a 'git status:*' subject: the text before ":*" when it is not empty.
std::string_view bashColonPrefixBase(std::string_view subject) {
  if (subject.size() > 2 && subject.ends_with(":*")) return subject.substr(0, subject.size() - 2);
  return {};
}

// The base of the older 'git status *' form, which means the same as 'git status:*'.
std::string_view legacyBashSpaceStarPrefixBase(std::string_view subject) {
  if (subject.size() > 2 && subject.ends_with(" *")) return subject.substr(0, subject.size() - 2);
  return {};
}

std::string_view bashPrefixBase(std::string_view subject) {
  std::string_view base = bashColonPrefixBase(subject);
  return base.empty() ? legacyBashSpaceStarPrefixBase(subject) : base;
}

// A prefix rule matches the base itself or the base followed by arguments, never a
// command that chains, pipes, redirects or substitutes.
bool bashPrefixMatches(std::string_view base, std::string_view command) {
  if (containsShellSyntax(command)) return false;
  if (command == base) return true;
  return command.size() > base.size() && command.starts_with(base) && command[base.size()] == ' ';
}

bool ruleToolMatches(std::string_view canonical, std::string_view tool) {
  return canonical == tool || (canonical == kFileMutation && IsFileMutationTool(tool));
}

bool ruleSubjectMatches(const Rule& rule, std::string_view canonical, std::string_view subject) {
  if (rule.Subject.empty()) return true;
  if (subject.empty()) return false;
  if (rule.Literal) return rule.Subject == subject;
  if (canonical == kBash) {
    std::string_view base = bashPrefixBase(rule.Subject);
    if (!base.empty()) return bashPrefixMatches(base, subject);
  }
  return matchGlob(rule.Subject, subject);
}

// The words of a bash rule's subject, read as a command is read ("'rm'  -rf" is "rm -rf",
// "/bin/rm" is "rm").
std::vector<std::string> ruleWords(std::string_view text) {
  std::vector<std::string> out;
  if (auto words = shellWords(text)) {
    for (ShellWord& w : *words) out.push_back(std::move(w.value));
  } else {
    for (std::string_view f : base::Fields(text)) out.emplace_back(f);
  }
  if (!out.empty()) out[0] = std::string(commandName(out[0]));
  return out;
}

// Word by word: the command begins with the rule's words (whole: consists of them). A word
// that bash may still expand could be any words, so from there on the command matches.
bool wordsMatch(const std::vector<std::string>& rule, const CommandWords& command, bool whole) {
  if (rule.empty()) return false;
  for (size_t i = 0; i < rule.size(); ++i) {
    if (i >= command.size()) return false;
    if (!command[i].literal()) return true;
    if (command[i].value != rule[i]) return false;
  }
  return !whole || command.size() == rule.size();
}

bool ruleMatchesCommand(const Rule& rule, const CommandWords& command) {
  if (rule.Literal) return wordsMatch(ruleWords(rule.Subject), command, true);
  std::string_view base = bashPrefixBase(rule.Subject);
  if (!base.empty()) return wordsMatch(ruleWords(base), command, false);
  return matchGlob(rule.Subject, joinWords(command));
}

// The commands of one bash line, read only when a rule needs them, and then once.
class LineReading {
 public:
  explicit LineReading(std::string_view line) : line_(line) {}
  const std::optional<std::vector<CommandWords>>& commands() {
    if (!read_) {
      commands_ = lineCommands(line_);
      read_ = true;
    }
    return commands_;
  }

 private:
  std::string_view line_;
  bool read_ = false;
  std::optional<std::vector<CommandWords>> commands_;
};

// Deny and ask rules are what keep a call from running unasked, so their bash rules must
// hold however the command is spelled: besides the line as written, each is matched
// against every command the line runs, read as bash reads it, and a line that cannot be
// read with certainty matches every one of them. Allow rules keep the strict form.
bool guardRuleMatches(const Rule& rule, std::string_view tool, std::string_view subject,
                      LineReading& line) {
  if (ruleMatches(rule, tool, subject)) return true;
  if (tool != kBash || subject.empty() || rule.Subject.empty() ||
      canonicalRuleTool(rule.Tool) != kBash) {
    return false;
  }
  const auto& commands = line.commands();
  if (!commands) return true;
  for (const CommandWords& c : *commands) {
    if (ruleMatchesCommand(rule, c)) return true;
  }
  return false;
}

bool guardAny(const std::vector<Rule>& rules, std::string_view tool, std::string_view subject,
              LineReading& line) {
  for (const Rule& r : rules) {
    if (guardRuleMatches(r, tool, subject, line)) return true;
  }
  return false;
}

// The decision for a call with its subjects (at least one): deny and ask rules that match
// any subject, then read-only or an allow rule that matches every subject, then the mode.
Decision decideAll(const Policy& p, std::string_view tool, bool readOnly,
                   std::span<const std::string_view> subjects) {
  std::vector<LineReading> lines(subjects.begin(), subjects.end());
  auto guarded = [&](const std::vector<Rule>& rules) {
    for (size_t i = 0; i < subjects.size(); ++i) {
      if (guardAny(rules, tool, subjects[i], lines[i])) return true;
    }
    return false;
  };
  if (guarded(p.Deny)) return Decision::kDeny;
  if (guarded(p.Ask)) return Decision::kAsk;
  if (readOnly) return Decision::kAllow;
  for (const Rule& r : p.Allow) {
    auto matches = [&](std::string_view s) { return ruleMatches(r, tool, s); };
    if (std::ranges::all_of(subjects, matches)) return Decision::kAllow;
  }
  return p.Mode;
}

bool ruleToolCompatible(std::string_view a, std::string_view b) {
  return a == b || (a == kFileMutation && (b == kFileMutation || IsFileMutationTool(b)));
}

bool hasGlobMeta(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace

std::string String(Decision d) {
  switch (d) {
    case Decision::kAllow:
      return "allow";
    case Decision::kAsk:
      return "ask";
    case Decision::kDeny:
      return "deny";
  }
  return "unknown";
}

Decision ParseDecision(std::string_view text) {
  std::string mode = base::AsciiLower(base::TrimSpace(text));
  if (mode == "deny") return Decision::kDeny;
  if (mode == "allow") return Decision::kAllow;
  return Decision::kAsk;
}

std::optional<Rule> ParseRule(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  size_t eq = s.find('=');
  size_t paren = s.find('(');
  Rule r;
  if (eq != std::string_view::npos && eq > 0 && (paren == std::string_view::npos || eq < paren)) {
    r.Tool = std::string(base::TrimSpace(s.substr(0, eq)));
    r.Subject = std::string(s.substr(eq + 1));
    r.Literal = true;
  } else if (paren != std::string_view::npos && s.back() == ')') {
    r.Tool = std::string(base::TrimSpace(s.substr(0, paren)));
    r.Subject = std::string(s.substr(paren + 1, s.size() - paren - 2));
  } else {
    r.Tool = std::string(s);
  }
  if (r.Tool.empty()) return std::nullopt;
  return r;
}

Policy New(std::string_view mode, const std::vector<std::string>& allow,
           const std::vector<std::string>& ask, const std::vector<std::string>& deny) {
  Policy p;
  p.Mode = ParseDecision(mode);
  p.Allow = parseRules(allow);
  p.Ask = parseRules(ask);
  p.Deny = parseRules(deny);
  return p;
}

Decision Policy::Decide(std::string_view tool, bool readOnly, std::string_view argsJSON) const {
  return DecideSubjects(tool, readOnly, Subjects(argsJSON));
}

Decision Policy::DecideSubject(std::string_view tool, bool readOnly,
                               std::string_view subject) const {
  const std::string_view one[] = {subject};
  return decideAll(*this, tool, readOnly, one);
}

Decision Policy::DecideSubjects(std::string_view tool, bool readOnly,
                                std::span<const std::string> subjects) const {
  if (subjects.empty()) return DecideSubject(tool, readOnly, {});
  std::vector<std::string_view> views(subjects.begin(), subjects.end());
  return decideAll(*this, tool, readOnly, views);
}

std::string Subject(std::string_view argsJSON) {
  std::vector<std::string> all = Subjects(argsJSON);
  return all.empty() ? std::string() : std::move(all.front());
}

std::vector<std::string> Subjects(std::string_view argsJSON) {
  if (argsJSON.empty()) return {};
  // The tools decode their arguments with the same reader and key lookup (invalid UTF-8
  // replaced, keys matched ignoring case, the last of case variants winning), so the gate
  // judges the same texts that the tool will read.
  auto parsed = base::ParseJsonFields(argsJSON);
  if (!parsed || !parsed->is_object()) return {};
  std::vector<std::string> out;
  for (std::string_view key : kSubjectKeys) {
    const nlohmann::json* v = base::FindField(*parsed, key);
    if (!v || !v->is_string()) continue;
    const auto& value = v->get_ref<const std::string&>();
    if (!value.empty() && std::ranges::find(out, value) == out.end()) out.push_back(value);
  }
  return out;
}

bool RuleMatchesString(std::string_view ruleText, std::string_view tool, std::string_view subject) {
  auto r = ParseRule(ruleText);
  return r && ruleMatches(*r, tool, subject);
}

bool RuleCoversString(std::string_view aText, std::string_view bText) {
  auto a = ParseRule(aText);
  auto b = ParseRule(bText);
  if (!a || !b) return false;
  std::string ca = canonicalRuleTool(a->Tool);
  std::string cb = canonicalRuleTool(b->Tool);
  if (!ruleToolCompatible(ca, cb)) return false;
  if (a->Subject.empty()) return true;
  if (b->Subject.empty()) return false;
  // Equal prefix bases only say something about two prefix rules: a literal 'ls:*' is one
  // command, which the prefix rule 'ls:*' does not even match.
  if (ca == kBash && cb == kBash && !a->Literal && !b->Literal) {
    std::string_view baseA = bashPrefixBase(a->Subject);
    std::string_view baseB = bashPrefixBase(b->Subject);
    if (!baseA.empty() && baseA == baseB) return true;
  }
  if (!b->Literal && hasGlobMeta(b->Subject)) return !a->Literal && a->Subject == b->Subject;
  return ruleSubjectMatches(*a, ca, b->Subject);
}

bool IsFileMutationTool(std::string_view tool) {
  static constexpr std::array<std::string_view, 6> kTools = {
      "edit_file", "multi_edit", "write_file", "delete_range", "delete_symbol", "notebook_edit"};
  for (std::string_view t : kTools) {
    if (t == tool) return true;
  }
  return false;
}

std::string canonicalRuleTool(std::string_view tool) {
  std::string_view t = base::TrimSpace(tool);
  if (t == "bash" || t == "Bash") return std::string(kBash);
  if (t == "edit" || t == "Edit" || t == "file_mutation") return std::string(kFileMutation);
  return std::string(t);
}

bool ruleMatches(const Rule& rule, std::string_view tool, std::string_view subject) {
  std::string canonical = canonicalRuleTool(rule.Tool);
  return ruleToolMatches(canonical, tool) && ruleSubjectMatches(rule, canonical, subject);
}

bool matchGlob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    // A "*" in the pattern is always a wildcard, also where the text holds a "*" itself.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tarnwick::permission
