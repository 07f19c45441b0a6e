// The read-only tools that find files and text: glob, ls and grep, and the choice of
// grep's engine. Each tool is an immutable value, safe for concurrent calls. An empty
// workDir resolves relative paths against the process's working directory.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tool/tool.h"

namespace tarnwick::tool::builtin {

std::shared_ptr<Tool> NewGlob(std::string workDir = "");
std::shared_ptr<Tool> NewLs(std::string workDir = "");
/// How long one grep call may search (the shell command's default cap): then the search
/// ends with an error, ripgrep's whole process group killed.
inline constexpr std::chrono::seconds kSearchTimeLimit{120};

/// grep with ripgrep at rgPath, or the built-in engine when rgPath is empty; each call
/// searches at most limit.
std::shared_ptr<Tool> NewGrep(std::string workDir = "", std::string rgPath = "",
                              std::chrono::nanoseconds limit = kSearchTimeLimit);

/// What a grep tool is bound to: its work directory and ripgrep path.
struct GrepBinding {
  std::string WorkDir;
  std::string RgPath;
};
/// The binding of a grep tool; empty for any other tool.
std::optional<GrepBinding> grepBindingOf(const Tool& t);

/// The ripgrep program grep should use, or empty for the built-in engine, from the
/// [tools.search] settings engine ("rg", "native", anything else: automatic) and rg_path
/// (empty: look "rg" up on PATH). A requested but missing ripgrep writes a warning line to
/// warn when given.
std::string ResolveSearch(std::string_view engine, std::string_view rgPath, std::ostream* warn);

}  // namespace tarnwick::tool::builtin
