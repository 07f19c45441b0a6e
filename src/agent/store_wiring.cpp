// Plugs the conversation store's pieces into the agent: the prompt-cache shape into the
// model step, compaction after answers and on request, and the partial folds and
// pruning that the session controller calls between turns.
#include "agent/agent.h"
#include "agent/compaction.h"
#include "agent/prefix_shape.h"

namespace tarnwick::agent {

void Agent::wireStore() {
  prefixTracker_ = std::make_shared<ShapeTracker>();
  CompactionSettings settings;
  settings.ContextWindow = contextWindow_;
  settings.SoftCompactRatio = softCompactRatio_;
  settings.CompactRatio = compactRatio_;
  settings.CompactForceRatio = compactForceRatio_;
  settings.RecentKeep = recentKeep_;
  settings.ArchiveDir = archiveDir_;
  settings.Temperature = temperature_;
  CompactionDeps deps;
  deps.Provider = prov_;
  // The compactor lives inside the agent, so these never outlive it.
  deps.Session = [this] { return Session(); };
  deps.LastUsage = [this] { return LastUsage(); };
  deps.Sink = sink_;
  deps.Hooks = hooks_;
  compactor_ = std::make_shared<Compactor>(std::move(settings), std::move(deps));
  maybeCompact_ = [c = compactor_.get()](const base::Context& ctx,
                                         const std::shared_ptr<const provider::Usage>& u) {
    c->maybeCompact(ctx, u);
  };
  compact_ = [c = compactor_.get()](const base::Context& ctx, std::string_view trigger,
                                    std::string_view focus,
                                    bool force) { return c->compact(ctx, trigger, focus, force); };
}

base::Status Agent::SummarizeFrom(const base::Context& ctx, int64_t index) {
  return compactor_->SummarizeFrom(ctx, index);
}

base::Status Agent::SummarizeUpTo(const base::Context& ctx, int64_t index) {
  return compactor_->SummarizeUpTo(ctx, index);
}

PruneResult Agent::PruneStaleToolResults() { return compactor_->PruneStaleToolResults(); }

}  // namespace tarnwick::agent
