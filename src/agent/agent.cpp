// Construction, accessors and the steer queue of the agent.
#include "agent/agent.h"

#include "base/text.h"

namespace tarnwick::agent {

namespace {

// Any non-positive ratio, including an unset zero, takes the fallback: 0 or -1 become the given
// default, while 0.7 stays 0.7.
double ratioOr(double v, double fallback) { return v > 0 ? v : fallback; }

}  // namespace

event::ReadinessAudit ReadinessVerdict::audit(std::string_view result, bool recovered) const {
  event::ReadinessAudit a;
  a.Result = std::string(result);
  a.Recovered = recovered;
  a.MissingProjectChecks = MissingProjectChecks;
  a.IncompleteTodos = IncompleteTodos;
  a.CommandMismatchMissing = MissingProjectChecks;
  return a;
}

std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov,
                           std::shared_ptr<tool::Registry> tools,
                           std::shared_ptr<agent::Session> session,
                           std::shared_ptr<event::Sink> sink, AgentOptions opts) {
  std::shared_ptr<Agent> a(new Agent());
  a->prov_ = std::move(prov);
  // A null registry or session is replaced with a fresh one, so both members are set after New.
  a->tools_ = tools ? std::move(tools) : tool::NewRegistry();
  a->session_ = session ? std::move(session) : NewSession("");
  a->sink_ = event::OrNop(std::move(sink));
  a->maxSteps_ = opts.MaxSteps;
  // A blank or all-whitespace key falls back to "agent.max_steps".
  a->maxStepsKey_ =
      base::TrimSpace(opts.MaxStepsKey).empty() ? "agent.max_steps" : opts.MaxStepsKey;
  a->temperature_ = opts.Temperature;
  a->pricing_ = std::move(opts.Pricing);
  a->gate_ = std::move(opts.Gate);
  a->contextWindow_ = opts.ContextWindow;
  a->softCompactRatio_ = ratioOr(opts.SoftCompactRatio, 0.5);
  a->compactRatio_ = ratioOr(opts.CompactRatio, 0.8);
  a->compactForceRatio_ = ratioOr(opts.CompactForceRatio, 0.9);
  // A RecentKeep of zero or less becomes 2.
  a->recentKeep_ = opts.RecentKeep > 0 ? opts.RecentKeep : 2;
  a->archiveDir_ = std::move(opts.ArchiveDir);
  a->hooks_ = std::move(opts.Hooks);
  a->jobs_ = std::move(opts.Jobs);
  a->projectChecks_ = std::move(opts.ProjectChecks);
  a->evidence_ = evidence::NewLedger();
  a->wireTodoAndReadiness();
  a->wireStore();
  return a;
}

std::shared_ptr<agent::Session> Agent::Session() const {
  std::lock_guard lock(sessMu_);
  return session_;
}

void Agent::SetSession(std::shared_ptr<agent::Session> s) {
  if (!s) s = NewSession("");
  {
    std::lock_guard lock(sessMu_);
    session_ = s;
  }
  if (rebuildTodoState_) rebuildTodoState_(s->Snapshot());
}

std::shared_ptr<const provider::Usage> Agent::LastUsage() const {
  std::lock_guard lock(usageMu_);
  return lastUsage_;
}

base::Status Agent::CompactNow(const base::Context& ctx, std::string_view focus) {
  // With no compaction function wired, a manual request fails with an error instead of doing
  // nothing.
  if (!compact_) return base::Fail(base::NewError("compact: compaction is not available"));
  return compact_(ctx, "manual", focus, true);
}

void Agent::Steer(std::string_view text) {
  std::lock_guard lock(steerMu_);
  steerQueue_.emplace_back(text);
}

bool Agent::SteerConsumed() const {
  std::lock_guard lock(steerMu_);
  return steerConsumed_;
}

std::optional<std::string> Agent::consumeSteer() {
  std::lock_guard lock(steerMu_);
  if (steerQueue_.empty()) return std::nullopt;
  std::string text = std::move(steerQueue_.front());
  steerQueue_.pop_front();
  // Set only when the last queued text is taken, and reset only by clearSteerQueue; a later Steer
  // leaves it set.
  if (steerQueue_.empty()) steerConsumed_ = true;
  return text;
}

size_t Agent::steerQueueLen() const {
  std::lock_guard lock(steerMu_);
  return steerQueue_.size();
}

void Agent::clearSteerQueue() {
  std::lock_guard lock(steerMu_);
  // Clears the queue and the drained flag together, so SteerConsumed starts false again.
  steerQueue_.clear();
  steerConsumed_ = false;
}

}  // namespace tarnwick::agent
