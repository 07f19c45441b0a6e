// The read-only judgement of shell commands, checked against a quote-aware reading of its
// own: a command judged read-only runs no substitution and redirects nothing, and every
// command after an unquoted separator is itself read-only. The word reader never crashes
// and gives words only for text it accepts.
#include <string>
#include <vector>

#include "fuzz.h"
#include "permission/bash.h"
#include "permission/shell.h"

namespace tarnwick::fuzz {
namespace {

// The commands of a line split at unquoted ; | & and line feeds; false when it holds a
// substitution ($( or a backquote outside single quotes) or an unquoted redirection.
bool plainCommands(std::string_view line, std::vector<std::string>& commands) {
  std::string current;
  bool single = false, dbl = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (single) {
      single = c != '\'';
      current += c;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      current += c;
      current += line[++i];
      continue;
    }
    if (c == '`' || (c == '$' && i + 1 < line.size() && line[i + 1] == '(')) return false;
    if (dbl) {
      dbl = c != '"';
    } else if (c == '\'') {
      single = true;
    } else if (c == '"') {
      dbl = true;
    } else if (c == '<' || c == '>') {
      return false;
    } else if (c == ';' || c == '|' || c == '&' || c == '\n') {
      commands.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  commands.push_back(std::move(current));
  return true;
}

}  // namespace

void FuzzShellWords(std::string_view data) {
  (void)permission::shellWords(data);
  (void)permission::containsShellSyntax(data);
  if (!permission::isReadOnlyBashSubject(data)) return;
  std::vector<std::string> commands;
  Check(plainCommands(data, commands),
        "judged read-only but runs a substitution or redirects: " + std::string(data));
  if (commands.size() < 2) return;
  for (const std::string& c : commands) {
    if (permission::trimBashBlanks(c).empty()) continue;  // an empty command runs nothing
    Check(permission::isReadOnlyBashSubject(c),
          "judged read-only but a command after a separator is not: " + std::string(data));
  }
}

}  // namespace tarnwick::fuzz
