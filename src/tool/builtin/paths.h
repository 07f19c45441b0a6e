// Paths of the file tools: where a tool's path argument points (resolveIn) and whether a
// writer may change it (confine, with its steps realPath, realRoots and within).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::tool::builtin {

/// The path a tool operates on: path unchanged when workDir is empty or path is absolute;
/// workDir for "" and "."; otherwise workDir joined with path, cleaned.
std::string resolveIn(std::string_view workDir, std::string_view path);

/// path made absolute and cleaned, with every symbolic link of its longest existing prefix
/// resolved and the missing tail appended unchanged. A link whose target does not exist is
/// followed too, so that a dangling link cannot point a new file outside a root. Fails only
/// when the working directory is unknown.
std::expected<std::string, base::Error> realPath(std::string_view path);

/// realPath of each root, in order; a root it fails for is dropped.
std::vector<std::string> realRoots(const std::vector<std::string>& roots);

/// True when target is root or lies below it (lexically, both absolute and clean;
/// case-sensitive). "/w/..x" lies below "/w"; "/w/../y" does not.
bool within(std::string_view root, std::string_view target);

/// Where a confined write lands: the root that holds target's real path, and that real
/// path relative to it ("" for the root itself).
struct Confined {
  std::string Root;
  std::string Rel;
};

/// The first of roots (non-empty) holding the real path of target, as Confined; the
/// errors of confine otherwise.
std::expected<Confined, base::Error> confineTo(const std::vector<std::string>& roots,
                                               std::string_view target);

/// The refusal of a write to target outside roots (the text confine gives).
base::Error outsideError(const std::vector<std::string>& roots, std::string_view target);

/// Empty when a write to target is allowed: no roots, or the real path of target within
/// one of them. Otherwise "path %q is outside the workspace (writes are confined to
/// <roots joined by ", ">); write inside it, or widen [sandbox] workspace_root /
/// allow_write in tarnwick.toml", or "resolve <target>: <cause>".
base::Status confine(const std::vector<std::string>& roots, std::string_view target);

}  // namespace tarnwick::tool::builtin
