// Tool dispatch: announcing the calls of one answer, running consecutive read-only calls in
// parallel (at most 8 at once) and everything else one at a time, the fixed sequence of
// checks before a call, evidence and hooks after it, and the loop guards over the results.
#include <chrono>
#include <exception>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/subagent_runner.h"
#include "agent/guards.h"
#include "base/json.h"
#include "base/text.h"
#include "jobs/jobs.h"
#include "tool/tool.h"

namespace tarnwick::agent {

namespace {

// Runs fn for every index in [start, end) with at most kMaxParallelCalls running at once
// and returns when all have finished. fn must not throw.
void runParallel(size_t start, size_t end, const std::function<void(size_t)>& fn) {
  // The semaphore caps live threads. acquire blocks this loop until a running call releases its
  // slot.
  std::counting_semaphore<kMaxParallelCalls> slots(kMaxParallelCalls);
  std::vector<std::jthread> tasks;
  tasks.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    slots.acquire();
    try {
      // Capturing fn and slots by reference is sound only because every thread is joined before
      // this function returns.
      tasks.emplace_back([&fn, &slots, i] {
        fn(i);
        slots.release();
      });
    } catch (const std::system_error&) {
      fn(i);  // no thread to be had: run it here rather than lose the call
      slots.release();
    }
  }
  // jthread would also join in its destructor; the explicit join makes "return after all finish"
  // visible.
  for (auto& t : tasks) t.join();
}

// Output keeps the whole message, but ErrMsg keeps only its first line. The storm signature
// compares that short form.
ToolOutcome errorOutcome(std::string msg) {
  ToolOutcome o;
  o.Output = "error: " + msg;
  o.ErrMsg = std::string(firstLine(msg));
  return o;
}

// Blocked outcomes never count toward the storm breaker, because batchStormSignature returns
// nothing when any outcome is blocked.
ToolOutcome blockedOutcome(std::string output, std::string errMsg) {
  ToolOutcome o;
  o.Output = std::move(output);
  o.Blocked = true;
  o.ErrMsg = std::move(errMsg);
  return o;
}

// Rethrowing recovers what() for standard exceptions; any other thrown type gets a message without
// detail.
std::string exceptionText(std::string_view name, std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return fmt::format("tool {} threw an exception: {}", base::GoQuote(name), e.what());
  } catch (...) {
    return fmt::format("tool {} threw an exception", base::GoQuote(name));
  }
}

constexpr std::string_view kInvalidJSONHint =
    "\nThe arguments were not valid JSON. Re-emit them exactly per this schema:\n";

}  // namespace

bool Agent::toolReadOnly(std::string_view name) const {
  auto t = tools_->Get(name);
  return t && t->ReadOnly();
}

// Any exception from the preview or profile resolution is swallowed, so the dispatch event is
// always emitted.
void Agent::emitDispatch(const provider::ToolCall& c) {
  event::Event e;
  e.Kind = event::Kind::kToolDispatch;
  e.Tool.ID = c.ID;
  e.Tool.Name = c.Name;
  e.Tool.Args = c.Arguments;
  if (auto t = tools_->Get(c.Name)) {
    e.Tool.ReadOnly = t->ReadOnly();
    try {
      diff::Change change;
      if (tool::PreviewChange(t, c.Arguments, change)) {
        e.Tool.Diff = change.Diff;
        e.Tool.Added = change.Added;
        e.Tool.Removed = change.Removed;
      }
      if (auto* r = dynamic_cast<ProfileResolver*>(t.get())) {
        e.Tool.Profile = r->ResolveProfile(c.Arguments);
      }
    } catch (...) {
      // A preview that throws only costs the announcement its diff.
    }
  }
  emit(std::move(e));
}

std::vector<std::string> Agent::executeBatch(const base::Context& ctx,
                                             const std::vector<provider::ToolCall>& calls) {
  // Every call is announced before any of them runs.
  for (const auto& c : calls) emitDispatch(c);

  const size_t n = calls.size();
  std::vector<ToolOutcome> outcomes(n);
  std::vector<std::string> results(n);
  std::vector<int64_t> durations(n);
  // Each call writes only to its own pre-sized slot i, so parallel runs never touch the same
  // element.
  auto runIndex = [&](size_t i) {
    auto start = std::chrono::steady_clock::now();
    ToolOutcome o;
    try {
      o = executeOne(ctx, calls[i].ID, calls[i].Name, calls[i].Arguments);
    } catch (...) {
      o = errorOutcome(exceptionText(calls[i].Name, std::current_exception()));
    }
    durations[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    results[i] = o.Output;
    outcomes[i] = std::move(o);
  };
  // Consecutive parallelisable calls form one batch. For example, [read, read, edit, read] gives
  // {0,2} parallel, {2,3} serial and {3,4} parallel. That last batch has size one, so it runs
  // inline without a thread.
  for (const ToolCallBatch& b : partitionToolCalls(*tools_, calls)) {
    if (b.Parallel && b.End - b.Start > 1) {
      runParallel(b.Start, b.End, runIndex);
    } else {
      for (size_t i = b.Start; i < b.End; ++i) runIndex(i);
    }
  }

  // Results are reported in call order once all calls have finished, whatever order they completed
  // in.
  for (size_t i = 0; i < n; ++i) {
    event::Event e;
    e.Kind = event::Kind::kToolResult;
    e.Tool.ID = calls[i].ID;
    e.Tool.Name = calls[i].Name;
    e.Tool.Args = calls[i].Arguments;
    e.Tool.Output = outcomes[i].Output;
    e.Tool.Err = outcomes[i].ErrMsg;
    // Looked up again here, so an unknown tool reports false.
    e.Tool.ReadOnly = toolReadOnly(calls[i].Name);
    e.Tool.Truncated = outcomes[i].Truncated;
    e.Tool.DurationMs = durations[i];
    emit(std::move(e));
    if (outcomes[i].Truncated && !outcomes[i].TruncMsg.empty()) {
      event::Event note;
      note.Kind = event::Kind::kNotice;
      note.Level = event::Level::kInfo;
      note.Text = outcomes[i].TruncMsg;
      emit(std::move(note));
    }
  }
  // May append a loop-guard nudge to results[0]; outcomes stay untouched.
  applyStormBreaker(calls, outcomes, results);
  return results;
}

// The checks run in a fixed order: unknown tool, repeat-success guard, plan mode, permission gate,
// PreToolUse hook, then the pre-edit preview. The first block returns before the tool runs.
ToolOutcome Agent::executeOne(const base::Context& ctx, const std::string& id,
                              const std::string& name, const std::string& args) {
  auto t = tools_->Get(name);
  if (!t) {
    ToolOutcome o;
    o.Output = fmt::format("error: unknown tool {}", base::GoQuote(name));
    o.ErrMsg = fmt::format("unknown tool {}", base::GoQuote(name));
    return o;
  }
  const bool readOnly = t->ReadOnly();
  // Only write-like calls get a signature; read-only calls and background shell commands get none
  // and are never blocked here.
  std::optional<std::string> sig = repeatSuccessSignature(name, args, *t);
  // Two prior successes with the same signature block the third identical call.
  if (auto text = repeatedSuccessBlock(name, sig)) {
    return blockedOutcome(std::move(*text), "blocked by loop guard");
  }
  if (planMode_.load() && !readOnly) {
    return blockedOutcome(
        fmt::format("blocked: {} is a writer tool and plan mode is read-only. Keep exploring "
                    "with read-only tools, then write your plan as your reply — the user will "
                    "be asked to approve it before any changes are made.",
                    base::GoQuote(name)),
        "blocked: plan mode is read-only");
  }
  if (gate_) {
    GateResult g = gate_->Check(ctx, name, args, readOnly);
    // A gate error blocks the call rather than letting it through.
    if (g.Err) {
      return blockedOutcome(fmt::format("blocked: {} ({})", g.Reason, g.Err.message()),
                            "blocked: " + g.Err.message());
    }
    if (!g.Allowed) return blockedOutcome("blocked: " + g.Reason, "blocked by permission policy");
  }
  if (hooks_) {
    HookBlock h = hooks_->PreToolUse(ctx, name, args);
    if (h.Block) {
      return blockedOutcome(
          "blocked: " + (h.Reason.empty() ? std::string("blocked by a PreToolUse hook") : h.Reason),
          "blocked by PreToolUse hook");
    }
  }
  // The preview runs only for writer tools that implement Previewer and yield a change.
  if (onPreEdit_ && !readOnly) {
    if (auto* p = dynamic_cast<tool::Previewer*>(t.get())) {
      if (auto change = p->Preview(args)) onPreEdit_(*change);
    }
  }
  return runTool(ctx, t, id, name, args, sig);
}

base::Context Agent::toolContext(const base::Context& ctx, const std::string& id) {
  base::Context c = withCallContext(ctx, id, sink_, asker_);
  if (evidence_) {
    c = evidence::WithLedger(c, evidence_);
    // Tools see the session as it stood when the call started.
    c = evidence::WithSessionMessages(c, session_->Snapshot());
  }
  if (!projectChecks_.empty()) c = instruction::WithChecks(c, projectChecks_);
  if (jobs_) c = jobs::WithManager(c, jobs_);
  if (memQueue_) c = memory::WithQueue(c, memQueue_);
  // A sub-agent started by this call passes the same gate and hooks as our own calls.
  c = WithParentChecks(c, gate_, hooks_);
  // The callback holds its own copy of the sink, so progress lines can be emitted while the tool
  // runs.
  auto sink = sink_;
  return tool::WithProgress(c, [sink, id](std::string_view line) {
    event::Event e;
    e.Kind = event::Kind::kToolProgress;
    e.Tool.ID = id;
    e.Tool.Output = std::string(line);
    sink->Emit(e);
  });
}

void Agent::recordEvidence(const std::string& name, const std::string& args, bool ok,
                           bool readOnly) {
  if (!evidence_) return;
  if (name == "complete_step") {
    if (!ok) return;
    evidence::Receipt r = evidence::ReceiptFromToolCall(name, args, ok, readOnly);
    // The step is copied before the receipt is moved into the ledger.
    std::string step = r.Step;
    evidence_.Record(std::move(r));
    if (advanceCanonicalTodo_) advanceCanonicalTodo_(step);
    return;
  }
  evidence::Receipt r = evidence::ReceiptFromToolCall(name, args, ok, readOnly);
  std::vector<evidence::TodoItem> todos;
  if (ok && name == "todo_write") todos = r.Todos;
  evidence_.Record(std::move(r));
  if (ok && name == "todo_write") setTodoState(std::move(todos));
}

ToolOutcome Agent::runTool(const base::Context& ctx, const std::shared_ptr<tool::Tool>& t,
                           const std::string& id, const std::string& name,
                           const std::string& args, const std::optional<std::string>& sig) {
  tool::Result res;
  try {
    res = t->Execute(toolContext(ctx, id), args);
  } catch (...) {
    // An exception becomes an ordinary failure with empty output, so evidence, hooks and
    // truncation still run.
    res = tool::Result{"", base::NewError(exceptionText(name, std::current_exception()))};
  }
  const bool ok = !res.Err;
  // Evidence and PostToolUse see every call, failed or not, and the hook gets the untruncated
  // output.
  recordEvidence(name, args, ok, t->ReadOnly());
  if (hooks_) hooks_->PostToolUse(ctx, name, args, res.Output);

  ToolOutcome o;
  Truncated tr;
  if (!ok) {
    std::string text = res.Output;
    std::optional<tool::OutputCut> cut = res.Cut;
    // On invalid JSON, trailing newlines are trimmed and the hint and schema are appended.
    // Trimming can shorten the text below the marker's end, so that cut is discarded.
    if (!base::ValidJson(args)) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (cut && text.size() < cut->At + cut->Size) cut.reset();  // the marker lost its end
      text += kInvalidJSONHint;
      text += t->Schema();
    }
    std::string prefix = fmt::format("error: {}\n", res.Err.message());
    // The prefix shifts the marker. For example, "error: boom\n" is 12 bytes, so a cut at 100
    // moves to 112.
    if (cut) cut->At += prefix.size();
    tr = truncateToolOutput(prefix + text, cut);
    o.ErrMsg = std::string(firstLine(res.Err.message()));
  } else {
    // Only successes feed the repeat-success counts.
    recordRepeatSuccess(sig);
    // SubagentStop fires only for foreground task calls.
    if (hooks_ && name == "task" && !isBackgroundTaskCall(args)) {
      hooks_->SubagentStop(ctx, res.Output);
    }
    tr = truncateToolOutput(res.Output, res.Cut);
  }
  o.Output = std::move(tr.Text);
  o.Truncated = tr.Cut;
  o.TruncMsg = std::move(tr.Notice);
  return o;
}

std::optional<std::string> Agent::repeatedSuccessBlock(
    const std::string& name, const std::optional<std::string>& sig) const {
  if (!sig || !repeatSuccessCounts_) return std::nullopt;
  auto it = repeatSuccessCounts_->find(*sig);
  if (it == repeatSuccessCounts_->end() || it->second < 2) return std::nullopt;
  return repeatedSuccessText(name, it->second);
}

void Agent::recordRepeatSuccess(const std::optional<std::string>& sig) {
  if (!sig) return;
  // The map is created on first use.
  if (!repeatSuccessCounts_) repeatSuccessCounts_.emplace();
  ++(*repeatSuccessCounts_)[*sig];
}

void Agent::applyStormBreaker(const std::vector<provider::ToolCall>& calls,
                              const std::vector<ToolOutcome>& outcomes,
                              std::vector<std::string>& results) {
  // A batch with any success or block clears the streak. A new failure signature restarts it at 1.
  std::optional<std::string> sig = batchStormSignature(calls, outcomes);
  if (!sig) {
    stormSig_.clear();
    stormCount_ = 0;
    return;
  }
  if (*sig != stormSig_) {
    stormSig_ = std::move(*sig);
    stormCount_ = 1;
    return;
  }
  // The third identical failing batch in a row triggers the nudge, and so does every later one,
  // with the count still rising.
  if (++stormCount_ < 3) return;

  const size_t n = calls.size();
  std::string modelSubject = n == 1 ? base::GoQuote(calls[0].Name)
                                    : fmt::format("this batch of {} tool calls", n);
  std::string noticeSubject = n == 1 ? calls[0].Name : fmt::format("a batch of {} calls", n);
  // The nudge goes on the first result only, so the model reads it once per batch.
  results[0] = outcomes[0].Output +
               fmt::format(
                   "\n\n[loop guard] {} has now failed {} times in a row with the same error. "
                   "Re-sending it, even with the wording changed, will not help: the calls keep "
                   "failing the same way. Change approach: if an argument is being truncated, "
                   "write less in one call and split the work into several smaller calls; "
                   "otherwise fix the arguments, use a different tool, or explain the blocker "
                   "in your final answer.",
                   modelSubject, stormCount_);
  // A warning notice for the user mirrors the nudge sent to the model.
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarning;
  e.Text = fmt::format("loop guard: {} failed {}× the same way — nudging the model to change "
                       "approach",
                       noticeSubject, stormCount_);
  emit(std::move(e));
}

}  // namespace tarnwick::agent
