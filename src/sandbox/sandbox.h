// Which shell runs a command line, the argument list that runs it there, and the
// bubblewrap confinement wrapped around that list when the sandbox asks for it.
//
// Nothing is cached: every call reads PATH and probes anew, so a shell or bwrap installed
// while the program runs is used by the next call. Every function may run from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::sandbox {

/// The family of a shell: 0 bash, 1 PowerShell.
enum class ShellKind : int { kBash = 0, kPowerShell = 1 };

/// "powershell" for the PowerShell kind, "bash" for every other value.
std::string String(ShellKind kind);

/// A shell program. An empty Path means the kind's default program name ("bash" or
/// "powershell"), looked up when the command starts.
struct Shell {
  ShellKind Kind = ShellKind::kBash;
  std::string Path;
  bool operator==(const Shell&) const = default;

  /// Whether the shell parses "&&" and "||": bash always; PowerShell only as PowerShell 7
  /// (a program named pwsh or pwsh.exe).
  bool SupportsChaining() const;
};

/// A sandbox request. Confinement is asked for exactly when Mode is "enforce" (compared
/// exactly); WriteRoots are the directories a confined command may write; Network keeps
/// network access inside the confinement. Hidden are directories a confined command sees
/// empty: the program's own user folder, which holds the credentials file.
struct Spec {
  std::string Mode;
  std::vector<std::string> WriteRoots;
  bool Network = false;
  std::vector<std::string> Hidden;
};

/// How long the probe of a found bash may take before it is killed and passed over.
inline constexpr std::chrono::milliseconds kProbeLimit{3000};

/// The shell to use now: the bash found on PATH when `bash -c true` exits 0 within the
/// probe limit, otherwise {bash, "bash"}. The probe runs detached from our terminal, in a
/// session of its own, and is killed at the limit.
Shell ResolveShell(std::chrono::milliseconds probeLimit = kProbeLimit);

/// The kind ResolveShell would give now, without starting a probe: on this platform every
/// rule of ResolveShell gives the bash kind, whatever the probe answers.
ShellKind ResolveShellKind();

/// Runs path with "-c true" as the probe does: true when it exits 0 within limit.
bool probeBash(const std::string& path, std::chrono::milliseconds limit);

/// The argument list (program first) that runs line, and whether it runs confined.
struct CommandLine {
  std::vector<std::string> Args;
  bool Confined = false;
  bool operator==(const CommandLine&) const = default;
};

/// The bubblewrap list around the shell list when spec asks for confinement and bwrap is
/// on PATH; otherwise the plain shell list (a missing bwrap runs the command unconfined).
CommandLine Command(const Spec& spec, const Shell& shell, std::string_view line);

/// Whether a program named "bwrap" is on PATH.
bool Available();

/// The list that runs line in shell: `bash -c line`, or PowerShell with the UTF-8 output
/// preamble joined to line.
std::vector<std::string> shellArgs(const Shell& shell, std::string_view line);

/// The arguments after the bwrap program. --unshare-net leads unless spec.Network; then a
/// process namespace of its own that dies with its parent, and a new session (the command
/// can neither signal this program nor type into its terminal); the read-only root,
/// /dev, /proc and a private /tmp. Each write root is bound writable, followed by
/// read-only binds of those of its tarnwick.toml, .env, .mcp.json and .tarnwick that
/// exist, and by its .git bound onto itself (so it cannot be renamed away) with hooks and
/// config read-only (a .git file, as in a linked worktree, is read-only whole). Then an
/// empty tmpfs over each existing Hidden directory, after which a write root inside one
/// is bound and protected again; then the shell list. Existence is checked now, following
/// links.
std::vector<std::string> bubblewrapArgs(const Spec& spec, const Shell& shell,
                                        std::string_view line);

/// Whether op (such as "&&") occurs in command outside single or double quotes. No
/// escape character is known, and an unclosed quote hides the rest of the command.
bool hasUnquotedOperator(std::string_view command, std::string_view op);

/// The start-up warning for a sandbox that was asked for but cannot be had.
std::string UnavailableWarning();
/// The start-up warning for a host whose shell tool falls back to Windows PowerShell.
std::string PowerShellWarning();

}  // namespace tarnwick::sandbox
