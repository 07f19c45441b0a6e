// Reading a whole shell line into the commands it runs, for the rules that must hold
// however a command is spelled (deny and ask rules): every simple command of a list or
// pipeline, each with its words as bash passes them, and the command behind each wrapper
// (sudo, env, nice, timeout, xargs ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permission/shell.h"

namespace tarnwick::permission {

/// One command a line runs: its words after quote removal, the first reduced to the last
/// element of its path ("/bin/rm" is "rm").
using CommandWords = std::vector<ShellWord>;

/// Every command the line runs. The line is split at ";", "&", "&&", "||", "|", "|&",
/// parentheses and line feeds; redirections, here-documents, comments, leading blanks and
/// tabs, assignments and keywords ("if", "then", "do", "{", "!" ...) are stepped over. A
/// command behind a wrapper is listed with and without it ("sudo rm x" gives "sudo rm x"
/// and "rm x"); so are the commands of find's -exec and the text of "sh -c". Nothing when
/// the reader cannot be sure what runs: command, process or arithmetic substitution, "${",
/// an unbalanced quote, a variable or glob as a command word or among a wrapper's options,
/// a wrapper option it does not know, a shell that reads its commands from its input, or
/// a builtin that runs text as code or evaluates names (eval, source, ".", trap, alias,
/// let, "[[", printf -v ...).
std::optional<std::vector<CommandWords>> lineCommands(std::string_view line);

/// A command word as it names a program: the last element of a path ("/bin/rm" is "rm").
std::string_view commandName(std::string_view word);

/// The values of the words joined by single blanks.
std::string joinWords(const CommandWords& words);

}  // namespace tarnwick::permission
