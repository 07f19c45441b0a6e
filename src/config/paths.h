// Where the configuration's files and directories are: the user directory under the
// operating system's configuration directory, the home directory, the project files of a
// workspace root, and the directories derived from them.
//
// Every function reads the environment (HOME, XDG_CONFIG_HOME) at the moment it is called,
// through base::env::ProcessLookup: a value that only a dotenv file supplied never moves
// the user's files. An unknown directory is the empty text, and so is every path that
// depends on it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

/// Convention directories, highest priority first.
inline constexpr std::array<std::string_view, 4> kConventionDirs = {".tarnwick", ".agents",
                                                                    ".agent", ".claude"};

/// The user's home directory: HOME when it is an absolute path, else unknown (empty). A
/// relative HOME would make every per-user file depend on the working directory.
std::string HomeDir();

/// The user directory: $XDG_CONFIG_HOME/tarnwick (an absolute XDG_CONFIG_HOME only), else
/// ~/.config/tarnwick; empty when neither can be formed. Also the root of saved memories.
std::string MemoryUserDir();
/// User directory + "config.toml".
std::string UserConfigPath();
/// User directory + "credentials" (a dotenv file of API keys).
std::string UserCredentialsPath();
/// User directory + "archive" (compaction archives).
std::string ArchiveDir();
/// User directory + "sessions" (conversation logs).
std::string SessionDir();
/// User directory + "cache".
std::string CacheDir();
/// User directory + "projects" + WorkspaceSlug(absolute root) + "sessions"; empty when the
/// user directory or the trimmed root is empty.
std::string ProjectSessionDir(std::string_view root);
/// path with every backslash, slash and colon replaced by "-".
std::string WorkspaceSlug(std::string_view path);

/// "" and "." give "."; any other root is cleaned lexically.
std::string ResolveRoot(std::string_view root);
/// A file directly in a resolved root: the bare name when the root is ".".
std::string RootFile(std::string_view resolvedRoot, std::string_view name);
/// The project configuration of a root: root + "tarnwick.toml".
std::string ProjectConfigPath(std::string_view root);
/// The project configuration when it exists, else the user configuration when it is known
/// and exists, else empty.
std::string SourcePathForRoot(std::string_view root);
/// SourcePathForRoot(".").
std::string SourcePath();

/// base/dir/sub for the four convention directories, lowest priority (".claude") first.
std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view sub);
/// Slash-command directories, lowest priority first: the convention directories of the home
/// directory, the user directory, then the convention directories of the root; each +
/// "commands".
std::vector<std::string> CommandDirsForRoot(std::string_view root);
/// The user's part of CommandDirsForRoot: the home directory's and the user directory's.
std::vector<std::string> UserCommandDirs();
/// The project's part of CommandDirsForRoot: the root's convention directories.
std::vector<std::string> ProjectCommandDirs(std::string_view root);

/// ~/.tarnwick/config.json, the legacy JSON configuration; empty without a home directory.
std::string legacyConfigPath();

}  // namespace tarnwick::config
