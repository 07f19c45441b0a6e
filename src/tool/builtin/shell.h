// The built-in tools around shell commands and plan progress: bash (foreground and
// background runs), the background-job tools bash_output, kill_shell and wait, and the
// plan tools todo_write and complete_step. Each tool is an immutable value, safe for
// concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sandbox/sandbox.h"
#include "tool/tool.h"

namespace tarnwick::tool::builtin {

/// How long output that a command's descendants hold open is still collected after the
/// command itself ended.
inline constexpr std::chrono::seconds kOutputGrace{5};

/// Bytes of a foreground command's output kept from each end; the rest is counted and
/// left out. The turn loop's own numbers: the result says where the tool cut, so the turn
/// loop cuts no further and reports the output's real length.
inline constexpr size_t kShellOutputKeep = kToolOutputKeep;

struct BashOptions {
  sandbox::Spec Sandbox;
  sandbox::Shell Shell;                 // an empty Path: resolved at every call and description
  std::string WorkDir;                  // empty: this process's working directory
  std::chrono::nanoseconds Timeout{0};  // foreground cap; zero or less: none
  std::chrono::nanoseconds Grace = kOutputGrace;
};

std::shared_ptr<Tool> NewBash(BashOptions opts = {});
/// The options a bash tool was made with; empty for any other tool.
const BashOptions* bashOptionsOf(const Tool& t);
std::shared_ptr<Tool> NewBashOutput();
std::shared_ptr<Tool> NewKillShell();
std::shared_ptr<Tool> NewWait();
std::shared_ptr<Tool> NewTodoWrite();
std::shared_ptr<Tool> NewCompleteStep();

/// The label of a background command: line feeds as blanks, trimmed, at most 48
/// characters, then "…".
std::string commandPreview(std::string_view command);

/// The lines of text (split at line feeds) in which the RE2 expression matches, joined
/// by line feeds; "invalid filter regexp: ..." when it does not compile.
std::expected<std::string, base::Error> filterLines(std::string_view text,
                                                    std::string_view expression);

}  // namespace tarnwick::tool::builtin
