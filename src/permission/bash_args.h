// The argument checks behind the read-only test: options and scripts that make an
// otherwise read-only command write files or run other programs.
#pragma once

#include <span>
#include <string_view>

#include "permission/shell.h"

namespace tarnwick::permission {

/// True when the arguments keep the read-only command (lower-cased name, and sub-command
/// or empty) read-only. Arguments that bash may still expand into options count as unsafe
/// for the commands that have unsafe arguments.
bool argumentsKeepReadOnly(std::string_view command, std::string_view subcommand,
                           std::span<const ShellWord> args);

/// True when the arguments may show a secret: an expansion of a variable other than
/// HOME, PWD, OLDPWD, USER, SHELL, TERM and PATH, a path that may name a process's
/// environment file (/proc/<pid>/environ, also through globs and brace expansion), or a
/// recursive search (grep, rg, diff) of "/" or /proc, which reads those files.
bool argumentsRevealSecrets(std::string_view command, std::span<const ShellWord> args);

/// True when a network-reaching read-only sub-command (npm, cargo, kubectl, docker) keeps
/// to the endpoint and configuration the user set up: no option that chooses a registry,
/// server, context, credentials or configuration file, or that writes files.
bool networkOptionsKeepReadOnly(std::string_view command, std::string_view subcommand,
                                std::span<const ShellWord> args);

/// True when a sed script (one -e text or the script operand) has no command that writes
/// a file or runs a program: no w, W or e command and no s command with a w or e flag.
/// Scripts it cannot read with certainty count as unsafe.
bool sedScriptIsReadOnly(std::string_view script);

}  // namespace tarnwick::permission
