#include "sandbox/sandbox.h"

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
  for (const char* a :
       {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"})
    args.push_back(a);
  for (const std::string& root : spec.WriteRoots) {
    args.insert(args.end(), {"--bind", root, root});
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
