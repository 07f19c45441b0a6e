// bash: runs one command line in the resolved shell, in the foreground with a time cap and
// a bounded result, or in the background as a job of the session's job manager.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "base/threads.h"
#include "jobs/jobs.h"
#include "proc/proc.h"
#include "tool/args.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/head_tail.h"
#include "tool/builtin/shell.h"

namespace tarnwick::tool::builtin {
namespace {

constexpr std::string_view kBashDescription =
    "Execute a command in the shell and return combined stdout/stderr. Use for builds, tests, "
    "git, package managers, etc. To search/read/list/edit files, prefer the dedicated tools "
    "(grep, read_file, ls, glob, edit_file) over shell grep/cat/ls/find/sed — they behave "
    "identically on every OS. For symbol search, call graphs, or architecture questions, use "
    "codegraph tools instead of grep.";

constexpr std::string_view kPowerShellDescription =
    "Execute a command in the shell and return combined stdout/stderr. NOTE: bash is not "
    "available on this host — commands run under Windows PowerShell, so write PowerShell, not "
    "bash:\n  - chaining: ';' runs both regardless; 'if ($?) { ... }' is conditional. '&&' and "
    "'||' are NOT parsed.\n  - redirect/vars: $null not /dev/null; $env:VAR not $VAR; '2>$null' "
    "drops stderr.\n  - file ops: Get-ChildItem (ls), Get-Content (cat), Remove-Item -Recurse "
    "-Force (rm -rf), Copy-Item (cp), Select-String (grep).\n  - no head/tail/which/touch: use "
    "Select-Object -First/-Last N, (Get-Command x).Source, New-Item.\n  - multi-line text to a "
    "native exe (e.g. git commit -m): use a single-quoted here-string @'...'@ (closing '@ at "
    "column 0). Use for builds, tests, git, package managers, etc. To search/read/list/edit "
    "files, prefer the dedicated tools (grep, read_file, ls, glob, edit_file) over shell "
    "grep/cat/ls/find/sed — they behave identically on every OS. For symbol search, call "
    "graphs, or architecture questions, use codegraph tools instead of grep.";

constexpr std::string_view kShellSchema = R"json({
  "type": "object",
  "properties": {
    "command": {"type": "string", "description": "Shell command to execute"},
    "run_in_background": {"type": "boolean", "description": "Run detached: returns a job id immediately and keeps running across turns (no foreground timeout). Read new output with bash_output, wait for it with wait, stop it with kill_shell. Use for long-running commands like servers, watchers, or builds you don't need to block on."}
  },
  "required": ["command"]
})json";

// Returned in place of running a command that uses && or || on a shell that cannot chain commands.
constexpr std::string_view kNoChaining =
    "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' "
    "(both run regardless of the first's result), use 'if ($?) { ... }' for conditional "
    "chaining, or issue the commands as separate calls";

/// Signals once the output copy has ended.
struct CopyDone {
  // done and complete are set together under mu. waitFor reports whether the copy ended within d,
  // and wait blocks until it ended and returns complete.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool complete = false;  // every stream reached its end
  void set(bool reachedEnd) {
    std::lock_guard lock(mu);
    done = true;
    complete = reachedEnd;
    cv.notify_all();
  }
  bool waitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [this] { return done; });
  }
  bool wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return complete;
  }
};

/// Runs argv in dir, detached from our terminal, with stdin from the null device and both
/// output streams sent to out as they arrive (from one copying thread). The whole tree is
/// stopped when ctx ends first. After the shell ended, output still held open is
/// collected for grace at most. Returns the reason a run failed, or nothing.
base::Error runCommand(const base::Context& ctx, const std::vector<std::string>& argv,
                       const std::string& dir, const std::function<void(std::string_view)>& out,
                       std::chrono::nanoseconds grace) {
  auto c = std::make_shared<proc::Cmd>();
  c->Path = argv[0];
  c->Args.assign(argv.begin() + 1, argv.end());
  c->Dir = dir;
  // With stdin on the null device, a command that reads input gets end-of-file instead of waiting
  // for input.
  c->Stdin = proc::Stdio::kNull;
  c->Stdout = proc::Stdio::kPipe;
  // stderr shares the stdout pipe, so both streams reach out through one copy, interleaved in the
  // order they arrive.
  c->StderrToStdout = true;
  proc::HideWindow(*c);
  auto job = proc::StartTracked(*c);
  if (!job) return job.error();

  // copyCtx hangs off a fresh Context, not ctx, so cancelling the call does not cut the copy
  // short; only stopCopy after the grace wait ends it.
  auto [copyCtx, stopCopy] = base::WithCancel(base::Context());
  auto done = std::make_shared<CopyDone>();
  // The copy uses out by reference: every path below waits for done before returning.
  auto copying = base::RunDetached([&out, copyCtx = copyCtx, process = c->Process, done] {
    // copied holds a value only when every stream reached its end.
    auto copied = process->CopyOutput(copyCtx, [&](proc::Stream, std::string_view chunk) { out(chunk); });
    done->set(copied.has_value());
  });
  // If the copying thread could not start, the tree is killed and the process is reaped before
  // returning, so no child is left running.
  if (!copying) {
    stopCopy();
    proc::KillTracked(*c, *job);
    (void)c->Process->Wait(base::Context());
    return copying.error();
  }

  std::expected<proc::ExitStatus, base::Error> status;
  {
    // ctx ending kills the whole tree only while stopTree is in scope, that is, while the shell is
    // being waited on.
    base::ScopedCallback stopTree(ctx, [c, job = *job] { proc::KillTracked(*c, job); });
    // The wait uses a fresh Context, so it is never abandoned; only the kill triggered by ctx ends
    // it early.
    status = c->Process->Wait(base::Context());
  }
  (void)done->waitFor(grace);
  stopCopy();
  // Complete when every stream ended, even if the copy was stopped before it got to run.
  const bool drained = done->wait();

  // Failures are reported in this order: cancellation, then a failed wait, then the exit status,
  // then undrained output. A command that exits with 1 and also leaves output open reports its
  // exit status.
  if (ctx.Done()) return ctx.Err();
  if (!status) return status.error();
  if (!status->Success()) return base::NewError(status->String());
  if (!drained) return base::NewError("exec: WaitDelay expired before I/O complete");
  return {};
}

class BashTool final : public Tool {
 public:
  explicit BashTool(BashOptions opts) : opts_(std::move(opts)) {}

  // The kind comes from the configured shell, or from the resolver when none is configured.
  std::string Description() const override {
    // Only the kind matters here, and finding it needs no probe (asked per model request).
    sandbox::ShellKind kind =
        opts_.Shell.Path.empty() ? sandbox::ResolveShellKind() : opts_.Shell.Kind;
    return std::string(kind == sandbox::ShellKind::kPowerShell ? kPowerShellDescription
                                                               : kBashDescription);
  }
  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override { return false; }
  const BashOptions& options() const { return opts_; }
  std::string Schema() const override { return std::string(kShellSchema); }

  Result Execute(const base::Context& ctx, std::string_view args) override {
    ArgReader r(args);
    std::string command;
    bool background = false;
    r.String("command", command);
    r.Bool("run_in_background", background);
    if (r.Err()) return {"", invalidArgs(r.Err())};
    if (command.empty()) return {"", base::NewError("command is required")};
    sandbox::Shell sh = shell();
    // The check runs only on shells that cannot chain commands. It rejects the command before it
    // runs, so the model gets guidance instead of a shell error.
    if (!sh.SupportsChaining() && (sandbox::hasUnquotedOperator(command, "&&") ||
                                   sandbox::hasUnquotedOperator(command, "||"))) {
      return {"", base::NewError(std::string(kNoChaining))};
    }
    // The same argv serves both the foreground and the background path.
    std::vector<std::string> argv = sandbox::Command(opts_.Sandbox, sh, command).Args;
    if (background) return startBackground(ctx, command, std::move(argv));
    return foreground(ctx, argv);
  }

 private:
  sandbox::Shell shell() const {
    return opts_.Shell.Path.empty() ? sandbox::ResolveShell() : opts_.Shell;
  }

  Result foreground(const base::Context& ctx, const std::vector<std::string>& argv) const {
    base::Context runCtx = ctx;
    base::CancelFunc cancel = [] {};
    // A Timeout of zero or less means no cap: runCtx stays ctx and cancel does nothing.
    if (opts_.Timeout.count() > 0) {
      std::tie(runCtx, cancel) =
          base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(opts_.Timeout));
    }
    ProgressFunc progress = ProgressFrom(ctx);
    // kept bounds the text that is returned, while progress still sees every chunk as it arrives.
    HeadTail kept(kShellOutputKeep, kShellOutputKeep);
    base::Error err = runCommand(
        runCtx, argv, opts_.WorkDir,
        [&](std::string_view chunk) {
          kept.Write(chunk);
          if (progress) progress(chunk);
        },
        opts_.Grace);
    // Only this tool's own timeout counts as capped. If the caller's ctx ended, the result carries
    // the plain error, not the timeout message.
    bool capped = opts_.Timeout.count() > 0 && !ctx.Done() &&
                  base::Is(runCtx.Err(), base::ErrDeadlineExceeded());
    // cancel runs after capped is computed, so the deadline error is read before cancelling can
    // change runCtx.
    cancel();
    auto [text, cut] = kept.Kept();
    if (capped) {
      return {
          std::move(text),
          base::NewError(fmt::format("command timed out (> {})", base::GoDuration(opts_.Timeout))),
          cut};
    }
    // The kept output is returned even when the command failed.
    if (err) return {std::move(text), base::Wrap("command exited", err), cut};
    return {std::move(text), {}, cut};
  }

  Result startBackground(const base::Context& ctx, const std::string& command,
                         std::vector<std::string> argv) const {
    // Background runs need a job manager carried by ctx; without one the call fails before
    // anything starts.
    auto manager = jobs::FromContext(ctx);
    if (!manager) {
      return {"", base::NewError("background execution is not available in this context")};
    }
    // The job captures argv, dir and grace by value because it runs after this call returns. The
    // job's context governs it, and no foreground timeout applies.
    auto job = manager->Start(
        "bash", commandPreview(command),
        [argv = std::move(argv), dir = opts_.WorkDir, grace = opts_.Grace](
            const base::Context& jobCtx, jobs::JobWriter out) -> jobs::Outcome {
          return {"",
                  runCommand(
                      jobCtx, argv, dir, [&](std::string_view chunk) { out.Write(chunk); }, grace)};
        });
    // The quoted ID is reused in each follow-up hint in the returned text.
    std::string id = base::GoQuote(job->ID);
    return {fmt::format("Started background job {0}. It keeps running across turns; read new "
                        "output with bash_output(job_id={0}), wait for it with wait, or stop it "
                        "with kill_shell(job_id={0}).",
                        id),
            {}};
  }

  BashOptions opts_;
};

}  // namespace

// Example: "make\n  test" becomes "make   test". A command longer than 48 runes is cut to its
// first 48 runes plus "…".
std::string commandPreview(std::string_view command) {
  std::string flat(command);
  for (char& ch : flat) {
    if (ch == '\n') ch = ' ';
  }
  std::string_view trimmed = base::TrimSpace(flat);
  if (base::RuneCount(trimmed) <= 48) return std::string(trimmed);
  return std::string(base::FirstRunes(trimmed, 48)) + "…";
}

std::shared_ptr<Tool> NewBash(BashOptions opts) {
  return std::make_shared<BashTool>(std::move(opts));
}

// Gives nullptr for any tool that is not a BashTool.
const BashOptions* bashOptionsOf(const Tool& t) {
  const auto* b = dynamic_cast<const BashTool*>(&t);
  return b ? &b->options() : nullptr;
}

}  // namespace tarnwick::tool::builtin
