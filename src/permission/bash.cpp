#include "permission/bash.h"

#include <array>
#include <span>
#include <utility>

#include "base/text.h"
#include "permission/bash_args.h"
#include "permission/command_words.h"
#include "permission/policy.h"
#include "permission/shell.h"

namespace tarnwick::permission {
namespace {

// Commands that only look at things, matched against the lower-cased first word. env,
// printenv (they print secrets), awk and man (they can run programs) are not among them.
constexpr std::array<std::string_view, 50> kReadOnlyCommands = {
    "cat",     "head",     "tail",    "less",     "more",     "ls",   "find", "locate", "which",
    "whereis", "type",     "grep",    "egrep",    "fgrep",    "rg",   "echo", "printf", "pwd",
    "cd",      "whoami",   "id",      "uname",    "hostname", "date", "wc",   "sort",   "uniq",
    "cut",     "tr",       "stat",    "file",     "du",       "df",   "ps",   "top",    "htop",
    "diff",    "cmp",      "comm",    "sed",      "info",     "help", "true", "false",  "test",
    "[",       "basename", "dirname", "realpath", "readlink"};

struct Subcommands {
  std::string_view command;
  std::span<const std::string_view> subs;
};

// Commands that are read-only only with one of these sub-commands (lower-cased second
// word). cargo's check and doc are left out: they run build scripts and macros.
constexpr std::string_view kGit[] = {
    "log",         "status",  "diff",      "show",         "tag",      "blame",  "grep",
    "ls-files",    "ls-tree", "rev-parse", "rev-list",     "describe", "reflog", "shortlog",
    "whatchanged", "cherry",  "cat-file",  "for-each-ref", "name-rev"};
constexpr std::string_view kGo[] = {"vet", "doc", "list", "version", "env"};
constexpr std::string_view kNpm[] = {"ls", "list", "view", "info", "outdated", "audit"};
constexpr std::string_view kCargo[] = {"search"};
constexpr std::string_view kDocker[] = {"ps",    "images", "inspect", "logs",
                                        "stats", "info",   "version"};
constexpr std::string_view kKubectl[] = {"get",     "describe",      "logs",
                                         "explain", "api-resources", "api-versions"};

constexpr Subcommands kReadOnlySubcommands[] = {
    {"git", kGit},     {"go", kGo},         {"npm", kNpm},
    {"cargo", kCargo}, {"docker", kDocker}, {"kubectl", kKubectl},
};

// Glob patterns over the whole trimmed command, tried in order.
constexpr std::pair<std::string_view, std::string_view> kDangerPatterns[] = {
    {"rm -rf*", "recursive delete"},
    {"rm -r *", "recursive delete"},
    {"rm -fr*", "recursive delete"},
    {"git push*--force*", "force push"},
    {"git push*-f*", "force push"},
    {"git reset --hard*", "hard reset"},
    {"git clean -f*", "force clean"},
    {"chmod 777*", "world-writable"},
    {"chmod -R 777*", "world-writable recursive"},
    {"chown *", "ownership change"},
    {"sudo *", "superuser"},
    {"mkfs*", "filesystem format"},
    {"dd if=*", "raw device write"},
    {"fdisk*", "partition table"},
    {"> /dev/*", "device overwrite"},
};

bool inList(std::span<const std::string_view> list, std::string_view s) {
  for (std::string_view item : list) {
    if (item == s) return true;
  }
  return false;
}

std::span<const std::string_view> subcommandsOf(std::string_view command) {
  for (const Subcommands& entry : kReadOnlySubcommands) {
    if (entry.command == command) return entry.subs;
  }
  return {};
}

bool isPackageManagerRun(const std::vector<std::string_view>& words) {
  static constexpr std::string_view kManagers[] = {"npm", "bun", "pnpm", "yarn"};
  return words.size() >= 3 && inList(kManagers, base::AsciiLower(words[0])) &&
         base::AsciiLower(words[1]) == "run";
}

std::string joinFields(const std::vector<std::string_view>& words, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out.append(words[i]);
  }
  return out;
}

std::string dangerLabel(std::string_view words) {
  for (const auto& [pattern, label] : kDangerPatterns) {
    if (matchGlob(pattern, words)) return std::string(label);
  }
  return {};
}

}  // namespace

bool isReadOnlyBashSubject(std::string_view command) {
  // Trimmed as bash reads it: "ls\n\v" runs a second command named "\v".
  std::string_view cmd = trimBashBlanks(command);
  if (cmd.empty() || containsShellSyntax(cmd)) return false;
  auto words = shellWords(cmd);
  if (!words || words->empty()) return false;
  std::span<const ShellWord> all(*words);
  std::string name = base::AsciiLower(all[0].value);
  if (inList(kReadOnlyCommands, name)) return argumentsKeepReadOnly(name, "", all.subspan(1));
  if (all.size() < 2) return false;
  std::string sub = base::AsciiLower(all[1].value);
  if (!inList(subcommandsOf(name), sub)) return false;
  return argumentsKeepReadOnly(name, sub, all.subspan(2));
}

std::string BashDangerWarning(std::string_view command) {
  // The words as BashCommandPrefix takes them, so "rm  -rf" or "rm<TAB>-rf" cannot get a
  // reusable prefix; then each command the line runs as bash reads it ('r""m', "/bin/rm",
  // "nice rm", "true && rm"), so a quoted or wrapped destructive command is labelled too.
  std::vector<std::string_view> fields = base::Fields(command);
  std::string label = dangerLabel(joinFields(fields, fields.size()));
  if (!label.empty()) return label;
  if (auto commands = lineCommands(command)) {
    for (const CommandWords& c : *commands) {
      label = dangerLabel(joinWords(c));
      if (!label.empty()) return label;
    }
  }
  return {};
}

std::string BashCommandPrefix(std::string_view command) {
  std::string_view cmd = base::TrimSpace(command);
  if (cmd.empty() || containsShellSyntax(cmd) || !BashDangerWarning(cmd).empty()) return {};
  std::vector<std::string_view> words = base::Fields(cmd);
  if (words.size() < 2) return {};
  return joinFields(words, isPackageManagerRun(words) ? 3 : 2) + ":*";
}

std::string RememberRuleForScope(std::string_view tool, std::string_view subject) {
  std::string_view s = base::TrimSpace(subject);
  if (tool == "bash" && !s.empty()) {
    std::string prefix = BashCommandPrefix(s);
    if (!prefix.empty()) return "Bash(" + prefix + ")";
    // Without a prefix only this exact command is approved. As a pattern its "*" and "?"
    // would match other commands, chained ones included.
    return "Bash=" + std::string(s);
  }
  // The gate shows a call whose arguments name several subjects as all of them, one per
  // line, and the user could not tell which one the tool acts on: only that exact call is
  // approved, never every call of the tool.
  if (s.find('\n') != std::string_view::npos) return std::string(tool) + "=" + std::string(s);
  if (IsFileMutationTool(tool)) return "Edit";
  return std::string(tool);
}

std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject) {
  return RememberRuleForScope(tool, subject);
}

}  // namespace tarnwick::permission
