// Dotenv files: KEY=value lines that fill the process environment (chiefly with the API
// keys that api_key_env names) without ever overriding it.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::config {

/// Which variables a dotenv file may set.
enum class DotEnvSource {
  kTrusted,  // the user's own files: the credentials file, the home directory's .env
  kProject,  // a project's .env: never sets variables that change how programs run
};

/// Whether a project's .env may not set name: BASH_ENV, ENV, LD_*, NODE_OPTIONS,
/// PYTHONSTARTUP, PYTHONPATH, PERL5OPT, RUBYOPT, PROMPT_COMMAND, SHELLOPTS, BASHOPTS and
/// every GIT_* variable, each of which makes a later child run code or read files the
/// repository chose.
bool projectDotEnvBlocked(std::string_view name);

/// Reads one dotenv file and sets each variable that is not yet in the environment (even
/// an empty one counts as set). Lines end at "\n" (a "\r" before it is dropped); each is
/// trimmed; empty and "#" lines are skipped; a leading "export " goes; the key is the
/// trimmed text before the first "=" and the value the trimmed rest without surrounding
/// quote characters. A line over 64 KiB ends the file. A missing or unreadable file is
/// skipped silently. Names a project's .env may not set are logged as
/// "config: .env variable ignored" with the key "name".
void loadDotEnvFile(const std::string& path, DotEnvSource source = DotEnvSource::kTrusted);

/// The dotenv files of a root, in order: the root's .env (filtered as a project file), the
/// credentials file, the home directory's .env. The first file that sets a variable wins.
void loadDotEnvForRoot(std::string_view root);

}  // namespace tarnwick::config
