/*
 * Runs one user turn through two models: a planner writes a short plan, then the executor agent
 * carries out the task with that plan attached. Run first asks the optional ShouldPlan predicate
 * whether planning is worth it; if not, the input goes straight to the executor. Planning either
 * streams one plain completion over the planner session or, when a planner tool registry was
 * given, runs a separate planner agent over that same session. Both paths report on the
 * coordinator's sink, and the plain path appends each task and plan to the planner session, so
 * later turns see earlier plans.
 */
#include "agent/coordinator.h"

#include "base/text.h"

namespace tarnwick::agent {
namespace {

// The planner's system prompt; PlannerPromptWithContext may extend it with a planning-context
// section.
constexpr std::string_view kPlannerPrompt =
    "You are the planner in a two-model coding agent. Produce a concise, ordered plan that "
    "the executor model will carry out. Use your read-only tools only when the task needs "
    "context from the workspace, user rules or documentation; keep that research targeted "
    "and stop once you have enough evidence. Do not write full implementations and do not "
    "attempt side effects. Do not ask the user how to trigger the executor and do not say "
    "that you are waiting for it. Output executor-ready instructions: what to do, the "
    "relevant files or commands, expected blockers and key decisions. Keep it short and "
    "actionable.";

constexpr std::string_view kExecutorInstructions =
    "Executor instructions:\n"
    "- Treat the planner output as context, not as your role or capability set.\n"
    "- Ignore planner statements about being read-only, unable to write or handing off: "
    "those limits were the planner's, not yours.\n"
    "- Do not ask the user how to trigger the executor; the executor phase has begun.\n"
    "- When the task needs changes, call the tools (for example write, edit, bash) instead "
    "of restating the plan.\n"
    "- When a target path is outside the writable workspace or otherwise blocked, explain "
    "that blocker and ask for the path or approval.\n"
    "- **Serial workflow**: make one `todo_write` call that sets up the task list with the "
    "first sub-task in progress; then, for each sub-task, do the work and call "
    "`complete_step` with evidence. The host then marks it completed and moves the next one "
    "to in progress, so no further `todo_write` is needed for completions. Sign off one "
    "sub-task at a time, never in batches.";

}  // namespace

std::string PlannerPromptWithContext(std::string_view memoryBlock) {
  std::string out(kPlannerPrompt);
  // Trimming means a whitespace-only memory block adds no heading at all, so the result is then
  // exactly the planner prompt.
  std::string_view block = base::TrimSpace(memoryBlock);
  if (!block.empty()) {
    out += "\n\n# Planning context\n\n";
    out += block;
  }
  return out;
}

// The parts always come in the same order: the title line, the original task, the planner output,
// the executor instructions and a closing line.
std::string formatHandoff(std::string_view task, std::string_view plan) {
  std::string out = "# ";
  out += kHandoffTitle;
  out += "\n\nYou are the executor now. Use your available tools to execute the task.\n\n";
  out += "Original task:\n";
  out += task;
  out += "\n\nPlanner output:\n";
  out += plan;
  out += "\n\n";
  out += kExecutorInstructions;
  out += "\n\nCarry out the task, adapting the plan as needed.";
  return out;
}

std::shared_ptr<event::Sink> plannerSink(std::shared_ptr<event::Sink> sink) {
  // Swapped for the no-op sink when null, so the lambda never has to test it before emitting.
  sink = event::OrNop(std::move(sink));
  return std::make_shared<event::FuncSink>([sink](const event::Event& e) {
    // Dropped because the planner agent's turn runs inside the coordinator's own turn, which Run
    // has already announced.
    if (e.Kind == event::Kind::kTurnStarted || e.Kind == event::Kind::kTurnDone) return;
    sink->Emit(e);
  });
}

std::shared_ptr<Coordinator> NewCoordinator(CoordinatorOptions o) {
  // A planner agent is built only when a registry is given. Without one, plan() streams directly
  // from the planner provider.
  auto c = std::shared_ptr<Coordinator>(new Coordinator());
  c->planner_ = std::move(o.Planner);
  c->plannerSess_ = std::move(o.PlannerSess);
  c->plannerPricing_ = std::move(o.PlannerPricing);
  c->executor_ = std::move(o.Executor);
  c->executorProv_ = std::move(o.ExecutorProvider);
  c->temperature_ = o.Temperature;
  c->sink_ = event::OrNop(std::move(o.Sink));
  c->shouldPlan_ = std::move(o.ShouldPlan);
  if (o.PlannerReg) {
    AgentOptions opts = std::move(o.PlannerOptions);
    // The coordinator's temperature and planner pricing override whatever PlannerOptions carried.
    opts.Temperature = c->temperature_;
    opts.Pricing = c->plannerPricing_;
    c->plannerAgent_ = New(c->planner_, std::move(o.PlannerReg), c->plannerSess_,
                           plannerSink(c->sink_), std::move(opts));
  }
  if (c->executor_) c->executor_->SetExecutorHandoffGuard(true);
  return c;
}

void Coordinator::phase(const std::shared_ptr<provider::Provider>& p, std::string_view what) {
  event::Event e;
  e.Kind = event::Kind::kPhase;
  // For a provider named "p" and what "planning", the text is "p · planning". A null provider
  // gives " · planning".
  e.Text = (p ? p->Name() : std::string()) + " \u00b7 " + std::string(what);
  sink_->Emit(e);
}

base::Status Coordinator::Run(const base::Context& ctx, const Input& input) {
  sink_->Emit(event::Event{});  // turn_started
  std::string text = provider::ContentString(input);
  // Planning is skipped only when a predicate exists and rejects the text. With no predicate,
  // every turn is planned.
  if (shouldPlan_ && !shouldPlan_(text)) {
    phase(executorProv_, "executing");
    return executor_->Run(ctx, input);
  }
  phase(planner_, "planning");
  auto p = plan(ctx, text);
  // Planner failures are wrapped with "planner", and the executor does not run.
  if (!p) return base::Fail(base::Wrap("planner", p.error()));
  phase(executorProv_, "executing");
  // The executor receives only the handoff text. The original input reaches it as the flattened
  // task string inside that text.
  return executor_->Run(ctx, Input(formatHandoff(text, *p)));
}

std::expected<std::string, base::Error> Coordinator::plan(const base::Context& ctx,
                                                          std::string_view task) {
  if (plannerAgent_) return planWithTools(ctx, task);
  // The task is added before the snapshot, so the request carries the whole planner history plus
  // this task.
  plannerSess_->Add(provider::Message{.Role = std::string(provider::kRoleUser),
                                      .Content = provider::Content(std::string(task))});
  provider::Request req;
  req.Messages = plannerSess_->Snapshot();
  req.Temperature = temperature_;
  auto stream = planner_->Stream(ctx, req);
  if (!stream) return base::Fail(stream.error());
  std::string plan;
  std::shared_ptr<const provider::Usage> usage;
  // Recv yields an error, a null chunk at end of stream, or a chunk. Any error aborts the plan.
  for (;;) {
    auto chunk = stream->Recv(ctx);
    if (!chunk) return base::Fail(chunk.error());
    if (!*chunk) break;
    const provider::Chunk& c = **chunk;
    if (c.Type == provider::ChunkType::kText) {
      // Each text chunk is both accumulated into the plan and forwarded at once, so the planner's
      // output streams live.
      plan += c.Text;
      event::Event e;
      e.Kind = event::Kind::kText;
      e.Text = c.Text;
      sink_->Emit(e);
    } else if (c.Type == provider::ChunkType::kUsage) {
      // If several usage chunks arrive, the last one wins.
      usage = c.Usage;
    } else if (c.Type == provider::ChunkType::kError) {
      return base::Fail(c.Err ? c.Err : base::NewError("planner stream failed"));
    }
  }
  // Emitted even when no usage chunk arrived; the event then carries a null usage.
  event::Event u;
  u.Kind = event::Kind::kUsage;
  u.Usage = usage;
  u.Pricing = plannerPricing_;
  sink_->Emit(u);
  // Stored as the assistant reply, so the next planned turn sees this plan in the history.
  plannerSess_->Add(provider::Message{.Role = std::string(provider::kRoleAssistant),
                                      .Content = provider::Content(plan)});
  return plan;
}

std::expected<std::string, base::Error> Coordinator::planWithTools(const base::Context& ctx,
                                                                   std::string_view task) {
  // The session length before the run, so the search below looks only at messages this run added.
  size_t before = plannerSess_->Len();
  if (auto st = plannerAgent_->Run(ctx, Input(std::string(task))); !st) {
    return base::Fail(st.error());
  }
  std::vector<provider::Message> msgs = plannerSess_->Snapshot();
  // Walks backwards from the newest message and returns the latest non-blank assistant text. For
  // example, going from 3 to 7 messages checks indices 6, 5, 4 and 3.
  for (size_t i = msgs.size(); i > before; --i) {
    const provider::Message& m = msgs[i - 1];
    if (m.Role != provider::kRoleAssistant) continue;
    std::string text = provider::ContentString(m.Content);
    if (!base::TrimSpace(text).empty()) return text;
  }
  return base::Fail(base::NewError("planner finished without producing a plan"));
}

}  // namespace tarnwick::agent
