// Dotenv files: KEY=value lines that fill the process environment (chiefly with the API
// keys that api_key_env names) without ever overriding it.
//
// A project's .env is outside input: it never sets the variables that place the user's own
// files (HOME, XDG_*, TARNWICK_*) nor those that make a later child run code the
// repository chose. A project the user has not trusted gets less still: its .env sets
// only the variables the configuration names, for the program's own use, and the rest is
// held back. The credentials file's variables are the program's own too: children never
// see them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

/// Whose dotenv file is read, which decides what it may set.
enum class DotEnvSource {
  kUser,              // the home directory's .env: any variable, for children too
  kCredentials,       // the credentials file: any variable, kept from children
  kTrustedProject,    // a trusted project's .env: what projectDotEnvBlocked allows
  kUntrustedProject,  // an untrusted project's .env: only named variables, kept from children
};

/// Whether a project's .env may not set name: HOME, every XDG_* and TARNWICK_* variable
/// (they place the user's configuration, cache and trust store), BASH_ENV, ENV, LD_*,
/// NODE_OPTIONS, PYTHONSTARTUP, PYTHONPATH, PERL5OPT, RUBYOPT, PROMPT_COMMAND, SHELLOPTS,
/// BASHOPTS and every GIT_* variable, each of which makes a later child run code or read
/// files the repository chose.
bool projectDotEnvBlocked(std::string_view name);

/// Names the configuration gives variables by: api_key_env values and ${VAR} references.
using VarNames = std::set<std::string, std::less<>>;

/// Reads one dotenv file and sets each variable that is not yet in the environment (even
/// an empty one counts as set). Lines end at "\n" (a "\r" before it is dropped); each is
/// trimmed; empty and "#" lines are skipped; a leading "export " goes; the key is the
/// trimmed text before the first "=" and the value the trimmed rest without surrounding
/// quote characters. A line over 64 KiB ends the file. A missing or unreadable file is
/// skipped silently. Names a project's .env may not set are logged as
/// "config: .env variable ignored" with the key "name". For kUntrustedProject only the
/// names in named are set; the others are returned, in file order and once each, as held
/// back (nothing else returns names).
std::vector<std::string> loadDotEnvFile(const std::string& path,
                                        DotEnvSource source = DotEnvSource::kUser,
                                        const VarNames& named = {});

/// The dotenv files of a root, in order: the root's .env (read as a trusted or untrusted
/// project's), the credentials file, the home directory's .env. The first file that sets
/// a variable wins. Returns the root .env's held-back names.
std::vector<std::string> loadDotEnvForRoot(std::string_view root, bool trusted,
                                           const VarNames& named);

}  // namespace tarnwick::config
