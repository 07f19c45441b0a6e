// The per-user trust store: which workspace roots the user has trusted to run their own
// project settings (hooks, MCP servers, providers, programs named in the project file).
//
// The store is ~/.tarnwick/trust.json, {"projects": {"<absolute cleaned root>": true}}.
// Keys are compared byte for byte: no case folding and no link resolution, so one folder
// spelled two ways is two projects. Without a known home directory nothing is trusted; the
// store is never looked for relative to the working directory, where a repository could
// plant its own.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::config {

/// The trust file under home (empty home: the user's own); empty when no absolute home
/// directory is known.
std::string TrustPath(std::string_view home = {});

/// The key of a root in the store: made absolute against the working directory and
/// cleaned (the root as given when the working directory is unknown).
std::string TrustKey(std::string_view root);

/// Whether the store maps the root's key to true. An empty root, a missing, unreadable or
/// malformed store, and an unknown home directory all answer false.
bool IsTrusted(std::string_view root, std::string_view home = {});

}  // namespace tarnwick::config
