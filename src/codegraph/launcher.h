// Finding and preparing the outside code-graph program: its install folder, the launcher
// (configured, installed, on PATH or beside this program), the one-time index run of a
// workspace, and the names of its read-only tools.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnwick::codegraph {

/// The release of the program that is installed and expected.
inline constexpr std::string_view kVersion = "v1.0.0";

/// The time an index run may take before its whole tree is stopped.
inline constexpr std::chrono::seconds kInitLimit{30};

/// The install folder: <base>/codegraph/v1.0.0, where base is TARNWICK_CACHE_DIR, else the
/// user cache directory joined with "tarnwick", else the user configuration directory;
/// empty when none is known.
std::string CacheDir();

/// The first usable launcher inside the install folder; empty when there is none.
std::string cached();

/// The launcher: the configured path (after expanding $NAME, ${NAME} and a leading "~/")
/// when it names a usable launcher, else the installed copy, else "codegraph" on PATH,
/// else the copy beside this program; empty when none is found. Only a path that the
/// loaded configuration kept may be passed here: an untrusted project's codegraph.path is
/// held back when the configuration is loaded.
std::string Resolve(std::string_view configured);

/// Whether the root holds the ".codegraph" index folder.
bool Initialized(std::string_view root);

/// Runs "<launcher> init <root>" in root unless the root is empty or already initialised.
/// The run is bounded by limit: its whole tree is stopped then, and it gets three more
/// seconds to end. Fails with "codegraph init: <error>: <trimmed output>".
base::Status EnsureInit(const base::Context& ctx, const std::string& launcher,
                        const std::string& root, std::chrono::milliseconds limit = kInitLimit);

/// False for a blank path, one without an absolute form, and a volume root.
bool IndexableRoot(std::string_view path);

/// The code-graph server's tools that only read.
const std::set<std::string>& ReadOnlyToolNames();

/// $NAME and ${NAME} replaced by the variables' values, then a leading "~/" by the home
/// directory.
std::string expand(std::string_view path);

}  // namespace tarnwick::codegraph
