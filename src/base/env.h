// The program's environment variables. The process environment is shared writable state
// (a .env file is loaded while turns run on other threads), and setenv races with every
// getenv inside the C library and other libraries. So the program keeps its own copy:
// seeded once from the process environment at first use, guarded by a lock, and never
// written back. Every read and write of the environment in our code goes through these
// functions, and child processes get Environ() as their environment.
//
// Two marks per name refine that. A value a dotenv file supplied is not part of the
// process environment (ProcessLookup does not see it), so the folders the program derives
// from HOME, XDG_* and the like stay where the user's login put them. A name kept for the
// program's own use (its API keys) is left out of Environ(), so no tool, hook or server
// child reads it unless that child's own configuration passes it on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base::env {

/// The value of key, or nullopt when it is unset (an empty value is set).
std::optional<std::string> Lookup(std::string_view key);

/// The value of key; "" when unset.
std::string Get(std::string_view key);

/// Sets key to value. A key that a process environment cannot hold (empty, containing
/// '=' or NUL) or a value containing NUL is ignored, so a snapshot never carries an entry
/// that a child would read differently.
void Set(std::string_view key, std::string_view value);

/// Sets key to value unless key is set (an empty value counts as set), in one step, so that
/// concurrent fillers (dotenv loads) never overwrite what another set first. Returns whether
/// it set the value. Keys and values that Set ignores are ignored here too.
bool SetIfAbsent(std::string_view key, std::string_view value);

/// Removes key.
void Unset(std::string_view key);

/// SetIfAbsent for a value read from a dotenv file: a value it sets is invisible to
/// ProcessLookup, and when programOnly it is also kept out of Environ(). Returns whether
/// it set the value.
bool SetIfAbsentFromFile(std::string_view key, std::string_view value, bool programOnly);

/// Keeps key out of Environ() from now on, whatever its value and however it was set
/// (the mark outlives Set and Unset).
void KeepFromChildren(std::string_view key);

/// Whether KeepFromChildren (or a programOnly file value) marked key.
bool KeptFromChildren(std::string_view key);

/// The value of key as the process environment gave it or the program set it, leaving
/// out a value that only a dotenv file supplied; for deriving the user's folders.
std::optional<std::string> ProcessLookup(std::string_view key);

/// ProcessLookup; "" when absent.
std::string ProcessGet(std::string_view key);

/// A snapshot of every variable as "KEY=value", ordered by key, without the names kept
/// from children: the environment for a child process.
std::vector<std::string> Environ();

}  // namespace tarnwick::base::env
