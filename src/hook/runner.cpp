/*
 * Wraps a fixed list of resolved hooks behind the agent's hook interface and the controller's
 * lifecycle calls. Each event method starts from payload(), which fills the event and working
 * directory, adds that event's own fields, and hands the payload to fire. fire runs the hooks
 * through Run and reports every outcome other than a pass through notify. The methods then read
 * the outcomes back: the blocking events return whether a hook blocked and why, PostLLMCall may
 * replace the reasoning text, and PreCompact collects extra text.
 */
#include "hook/runner.h"

#include "base/text.h"

namespace tarnwick::hook {

// Members are initialised in declaration order, which this list follows. An empty spawner is kept
// as it is and replaced by DefaultSpawner inside Run.
Runner::Runner(std::vector<ResolvedHook> hooks, std::string cwd,
               std::function<void(const std::string&)> notify, Spawner spawner,
               std::vector<std::string> warnings)
    : hooks_(std::move(hooks)),
      warnings_(std::move(warnings)),
      cwd_(std::move(cwd)),
      spawner_(std::move(spawner)),
      notify_(std::move(notify)) {}

std::shared_ptr<Runner> NewRunner(std::vector<ResolvedHook> hooks, std::string root,
                                  std::function<void(const std::string&)> notify) {
  // root becomes the working directory written into every payload.
  return std::make_shared<Runner>(std::move(hooks), std::move(root), std::move(notify));
}

std::shared_ptr<Runner> NewRunner(Loaded loaded, std::string root,
                                  std::function<void(const std::string&)> notify) {
  return std::make_shared<Runner>(std::move(loaded.Hooks), std::move(root), std::move(notify),
                                  Spawner{}, std::move(loaded.Warnings));
}

// Stderr is the preferred detail, with stdout used only when stderr is blank; a hook that printed
// nothing gets no ": detail" suffix.
std::string FormatOutcome(const Outcome& o) {
  std::string detail(base::TrimSpace(o.Stderr));
  if (detail.empty()) detail = std::string(base::TrimSpace(o.Stdout));
  // Scope "project", event "PreToolUse", command "./check.sh" and a block give "hook
  // [project/PreToolUse] ./check.sh — block"; the command is cut to 60 runes.
  std::string line =
      "hook [" + o.Hook.Scope + "/" + o.Hook.Event + "] " + base::CutRunes(o.Hook.Command, 60) +
      " — " + std::string(DecisionName(o.Decision)) + (o.Truncated ? " (output truncated)" : "");
  if (!detail.empty()) line += ": " + detail;
  return line;
}

// Unlike Enabled, this asks about one event, by a linear scan of the hooks.
bool Runner::Has(std::string_view event) const {
  for (const ResolvedHook& h : hooks_) {
    if (h.Event == event) return true;
  }
  return false;
}

Payload Runner::payload(std::string_view event) const {
  Payload p;
  p.Event = std::string(event);
  p.Cwd = cwd_;
  return p;
}

// Every non-pass outcome is reported, warnings and errors as well as a block. reason keeps the
// blocking line; Run stops at the first block, so there is at most one.
Runner::Fired Runner::fire(const base::Context& ctx, const Payload& p) const {
  Fired f{Run(ctx, hooks_, spawner_, p), ""};
  for (const Outcome& o : f.run.Outcomes) {
    if (o.Decision == Decision::kPass) continue;
    std::string line = FormatOutcome(o);
    if (notify_) notify_(line);
    if (o.Decision == Decision::kBlock) f.reason = line;
  }
  return f;
}

bool Runner::HasPostLLMCall() { return Has(kPostLLMCall); }

// Without a PostLLMCall hook, returns the reasoning unchanged and spawns nothing. step fills the
// payload's turn, so step 0 is left out of the document.
std::string Runner::PostLLMCall(const base::Context& ctx, std::string_view reasoning, int step) {
  if (!Has(kPostLLMCall)) return std::string(reasoning);
  Payload p = payload(kPostLLMCall);
  p.Reasoning = std::string(reasoning);
  p.Turn = step;
  // The first hook that passes with non-blank stdout replaces the reasoning; later hooks, and
  // hooks that warned or failed, are ignored. When none qualifies, the original text comes back.
  for (const Outcome& o : fire(ctx, p).run.Outcomes) {
    std::string_view out = base::TrimSpace(o.Stdout);
    if (o.Decision == Decision::kPass && !out.empty()) return std::string(out);
  }
  return std::string(reasoning);
}

void Runner::PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                         std::string_view output) {
  // Enabled says only that some hook exists; Run filters to this event, so an event without hooks
  // spawns nothing.
  if (!Enabled()) return;
  Payload p = payload(kPostToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  p.ToolResult = std::string(output);
  fire(ctx, p);
}

// Every hook's trimmed stdout is joined with newlines, whatever its decision: outputs "a" and " b
// " give "a\nb", and empty outputs add nothing.
std::string Runner::PreCompact(const base::Context& ctx, std::string_view trigger) {
  if (!Enabled()) return "";
  Payload p = payload(kPreCompact);
  p.Trigger = std::string(trigger);
  std::string joined;
  for (const Outcome& o : fire(ctx, p).run.Outcomes) {
    std::string_view out = base::TrimSpace(o.Stdout);
    if (out.empty()) continue;
    if (!joined.empty()) joined += "\n";
    joined += out;
  }
  return joined;
}

// Returns an empty HookBlock when there are no hooks; otherwise the blocked flag and the blocking
// hook's formatted line, which is empty when nothing blocked.
agent::HookBlock Runner::PreToolUse(const base::Context& ctx, std::string_view tool,
                                    std::string_view args) {
  if (!Enabled()) return {};
  Payload p = payload(kPreToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  Fired f = fire(ctx, p);
  return {f.run.Blocked, f.reason};
}

void Runner::SubagentStop(const base::Context& ctx, std::string_view output) {
  if (!Enabled()) return;
  Payload p = payload(kSubagentStop);
  p.LastAssistantText = std::string(output);
  fire(ctx, p);
}

// A turn of 0 is left out of the payload, as MarshalPayload omits it.
agent::HookBlock Runner::PromptSubmit(const base::Context& ctx, std::string_view prompt,
                                      int64_t turn) {
  if (!Enabled()) return {};
  Payload p = payload(kUserPromptSubmit);
  p.Prompt = std::string(prompt);
  p.Turn = turn;
  Fired f = fire(ctx, p);
  return {f.run.Blocked, f.reason};
}

void Runner::Stop(const base::Context& ctx, std::string_view lastAssistantText, int64_t turn) {
  if (!Enabled()) return;
  Payload p = payload(kStop);
  p.LastAssistantText = std::string(lastAssistantText);
  p.Turn = turn;
  fire(ctx, p);
}

void Runner::SessionStart(const base::Context& ctx) {
  if (Enabled()) fire(ctx, payload(kSessionStart));
}

void Runner::SessionEnd(const base::Context& ctx) {
  if (Enabled()) fire(ctx, payload(kSessionEnd));
}

void Runner::Notification(const base::Context& ctx, std::string_view message) {
  if (!Enabled()) return;
  Payload p = payload(kNotification);
  p.Message = std::string(message);
  fire(ctx, p);
}

}  // namespace tarnwick::hook
