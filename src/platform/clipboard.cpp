#include "platform/clipboard.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/text.h"
#include "proc/bounded_run.h"
#include "proc/proc.h"

namespace tarnwick::platform {

namespace {

constexpr auto kGrace = std::chrono::milliseconds(200);

base::Error tooLarge() {
  return base::NewError(fmt::format("clipboard text is larger than {} MiB", kMaxClipboardText >> 20));
}

bool onPath(const std::string& program) { return proc::LookPath(program).has_value(); }

void addIfFound(std::vector<clipboardTool>& out, clipboardTool t) {
  if (onPath(t.program)) out.push_back(std::move(t));
}

// A writer keeps running after its foreground part returns, to serve the selection, in
// the process group the bounded run kills at the end. setsid -w starts it in a session of
// its own and still waits for the foreground part, so the text outlives the run.
proc::Cmd writerCmd(const clipboardTool& t) {
  proc::Cmd cmd;
  if (onPath("setsid")) {
    cmd.Path = "setsid";
    cmd.Args = {"-w", t.program};
    cmd.Args.insert(cmd.Args.end(), t.args.begin(), t.args.end());
  } else {
    cmd.Path = t.program;
    cmd.Args = t.args;
  }
  cmd.Stdin = proc::Stdio::kPipe;
  cmd.Stdout = proc::Stdio::kNull;
  return cmd;
}

// The failure of one run as "<program>: <why>".
base::Error runError(const clipboardTool& t, const proc::BoundedRun& r) {
  if (r.StartErr) return base::Wrap(t.program, r.StartErr);
  if (r.LimitPassed) return base::NewError(t.program + ": timed out");
  if (r.Canceled) return base::NewError(t.program + ": canceled");
  std::string why(base::TrimSpace(r.Stderr.data));
  if (why.empty()) why = r.Status->String();
  return base::NewError(t.program + ": " + why);
}

bool succeeded(const proc::BoundedRun& r) { return !r.StartErr && r.Status && r.Status->Success(); }

base::Error noTool() {
  return base::NewError("no clipboard tool found (install wl-clipboard, xclip or xsel)");
}

}  // namespace

std::vector<clipboardTool> clipboardTools(bool write) {
  std::vector<clipboardTool> out;
  if (!base::env::Get("WAYLAND_DISPLAY").empty()) {
    addIfFound(out, write ? clipboardTool{"wl-copy", {}} : clipboardTool{"wl-paste", {"--no-newline"}});
  }
  if (!base::env::Get("DISPLAY").empty()) {
    const std::string io = write ? "-i" : "-o";
    addIfFound(out, {"xclip", {"-selection", "clipboard", io}});
    addIfFound(out, {"xsel", {"--clipboard", io}});
  }
  return out;
}

base::Status WriteClipboardText(std::string_view text) {
  if (text.size() > kMaxClipboardText) return base::Fail(tooLarge());
  base::Error last = noTool();
  for (const clipboardTool& t : clipboardTools(true)) {
    proc::BoundedRun r =
        proc::RunBounded(base::Context::Background(), writerCmd(t), text, 4096, kClipboardLimit, kGrace);
    if (succeeded(r)) return {};
    last = runError(t, r);
  }
  return base::Fail(last);
}

std::expected<std::string, base::Error> ReadClipboardText() {
  base::Error last = noTool();
  for (const clipboardTool& t : clipboardTools(false)) {
    proc::Cmd cmd;
    cmd.Path = t.program;
    cmd.Args = t.args;
    proc::BoundedRun r =
        proc::RunBounded(base::Context::Background(), std::move(cmd), "", kMaxClipboardText + 1, kClipboardLimit, kGrace);
    if (succeeded(r) && r.Stdout.data.size() > kMaxClipboardText) return base::Fail(tooLarge());
    if (succeeded(r)) return std::move(r.Stdout.data);
    last = runError(t, r);
  }
  return base::Fail(last);
}

}  // namespace tarnwick::platform
