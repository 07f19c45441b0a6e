#include "sandbox/sandbox.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/context.h"
#include "base/text.h"
#include "proc/proc.h"

namespace tarnwick::sandbox {
namespace {

constexpr std::string_view kPowerShellPreamble =
    "$OutputEncoding=[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;";

/// The lower-cased last element of a path, split at '/' and '\'.
std::string baseNameLower(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return base::AsciiLower(path);
}

// What a confined command must not change in a writable root: what the program runs and
// allows on its next start (configuration, environment, MCP servers, its own folder).
constexpr std::string_view kProtectedNames[] = {"tarnwick.toml", ".env", ".mcp.json", ".tarnwick"};
// The parts of .git that make git run programs; the rest stays writable so commits work.
constexpr std::string_view kProtectedGitNames[] = {"hooks", "config"};

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.ends_with('/')) return dir + std::string(name);
  return dir + "/" + std::string(name);
}

/// The type bits of what path names (links followed), or 0 when it cannot be reached.
mode_t typeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

void addMount(std::vector<std::string>& args, const char* how, const std::string& path) {
  args.insert(args.end(), {how, path, path});
}

/// Binds root writable, then its protected entries over it.
void bindRoot(std::vector<std::string>& args, const std::string& root) {
  addMount(args, "--bind", root);
  for (std::string_view name : kProtectedNames) {
    std::string path = joinPath(root, name);
    if (typeOf(path) != 0) addMount(args, "--ro-bind", path);
  }
  std::string git = joinPath(root, ".git");
  mode_t type = typeOf(git);
  if (type == 0) return;
  if (type != S_IFDIR) {
    addMount(args, "--ro-bind", git);
    return;
  }
  // A mount point cannot be renamed, so .git cannot be swapped for a folder of the
  // command's making with hooks of its own.
  addMount(args, "--bind", git);
  for (std::string_view name : kProtectedGitNames) {
    std::string path = joinPath(git, name);
    if (typeOf(path) != 0) addMount(args, "--ro-bind", path);
  }
}

bool inside(const std::string& path, const std::string& dir) {
  if (dir.empty() || !path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir.ends_with('/') || path[dir.size()] == '/';
}

}  // namespace

std::string String(ShellKind kind) {
  return kind == ShellKind::kPowerShell ? "powershell" : "bash";
}

bool Shell::SupportsChaining() const {
  if (Kind != ShellKind::kPowerShell) return true;
  std::string name = baseNameLower(Path);
  return name == "pwsh" || name == "pwsh.exe";
}

bool probeBash(const std::string& path, std::chrono::milliseconds limit) {
  proc::Cmd c;
  c.Path = path;
  c.Args = {"-c", "true"};
  c.Stdout = proc::Stdio::kNull;
  c.Stderr = proc::Stdio::kNull;
  proc::HideWindow(c);
  auto job = proc::StartTracked(c);
  if (!job) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  auto st = c.Process->Wait(ctx);
  cancel();
  if (!st) {
    proc::KillTracked(c, *job);
    (void)c.Process->Wait(base::Context());
    return false;
  }
  return st->Success();
}

Shell ResolveShell(std::chrono::milliseconds probeLimit) {
  auto found = proc::LookPath("bash");
  if (found && probeBash(*found, probeLimit)) return {ShellKind::kBash, *found};
  return {ShellKind::kBash, "bash"};
}

ShellKind ResolveShellKind() { return ShellKind::kBash; }

std::vector<std::string> shellArgs(const Shell& shell, std::string_view line) {
  if (shell.Kind == ShellKind::kPowerShell) {
    std::string program = shell.Path.empty() ? "powershell" : shell.Path;
    std::string script = std::string(kPowerShellPreamble) + std::string(line);
    return {program, "-NoProfile", "-NonInteractive", "-Command", script};
  }
  return {shell.Path.empty() ? "bash" : shell.Path, "-c", std::string(line)};
}

std::vector<std::string> bubblewrapArgs(const Spec& spec, const Shell& shell,
                                        std::string_view line) {
  std::vector<std::string> args;
  if (!spec.Network) args.push_back("--unshare-net");
  for (const char* a : {"--unshare-pid", "--die-with-parent", "--new-session", "--ro-bind", "/",
                        "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"})
    args.push_back(a);
  for (const std::string& root : spec.WriteRoots) bindRoot(args, root);
  // Mounted after the roots, so that a root holding the folder does not uncover it again;
  // a root inside the folder is bound again on top.
  std::vector<std::string> hidden;
  for (const std::string& dir : spec.Hidden) {
    if (typeOf(dir) != S_IFDIR) continue;
    args.insert(args.end(), {"--tmpfs", dir});
    hidden.push_back(dir);
  }
  for (const std::string& root : spec.WriteRoots) {
    if (std::ranges::any_of(hidden, [&](const std::string& dir) { return inside(root, dir); }))
      bindRoot(args, root);
  }
  for (std::string& a : shellArgs(shell, line)) args.push_back(std::move(a));
  return args;
}

CommandLine Command(const Spec& spec, const Shell& shell, std::string_view line) {
  if (spec.Mode == "enforce") {
    if (auto bwrap = proc::LookPath("bwrap")) {
      CommandLine out{{*bwrap}, true};
      for (std::string& a : bubblewrapArgs(spec, shell, line)) out.Args.push_back(std::move(a));
      return out;
    }
  }
  return {shellArgs(shell, line), false};
}

bool Available() { return proc::LookPath("bwrap").has_value(); }

bool hasUnquotedOperator(std::string_view command, std::string_view op) {
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char ch = command[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      continue;
    }
    if (command.substr(i, op.size()) == op) return true;
  }
  return false;
}

std::string UnavailableWarning() {
  return "warning: bash sandbox requested but unavailable on this platform; running bash "
         "unconfined";
}

std::string PowerShellWarning() {
  return "warning: bash not found on PATH; the shell tool will run commands under Windows "
         "PowerShell. Install Git for Windows or WSL to use bash.";
}

}  // namespace tarnwick::sandbox
