/*
 * Collects one run's metrics by standing in the event chain as a sink. Emit counts usage and
 * compaction events, then forwards every event to the wrapped sink. RecordReadinessAudit tallies
 * audit results and the counts each audit carries. encodeMetrics turns the totals into indented
 * JSON, and writeMetrics stores that text by atomic replacement.
 */
#include "cli/metrics.h"

#include "base/json.h"
#include "fileutil/replace.h"

namespace tarnwick::cli {

void metricsSink::Emit(const event::Event& e) {
  // Only usage events that carry a Usage value are counted; each one adds its token counts and
  // counts as one step.
  if (e.Kind == event::Kind::kUsage && e.Usage) {
    const provider::Usage& u = *e.Usage;
    m_.PromptTokens += u.PromptTokens;
    m_.CompletionTokens += u.CompletionTokens;
    m_.CacheHitTokens += u.CacheHitTokens;
    m_.CacheMissTokens += u.CacheMissTokens;
    ++m_.Steps;
    // Cost grows only for events that carry pricing, and Currency is overwritten each time, so
    // mixed currencies are summed under the last one seen.
    if (e.Pricing) {
      m_.Cost += e.Pricing->Cost(u);
      m_.Currency = e.Pricing->Currency;
    }
  } else if (e.Kind == event::Kind::kCompactionStarted) {
    ++m_.Compactions;
  }
  // Forwarding happens after counting; a null inner sink makes this a pure counter.
  if (inner_) inner_->Emit(e);
}

void metricsSink::RecordReadinessAudit(const event::ReadinessAudit& a) {
  ++m_.ReadinessChecks;
  // A result other than allowed, blocked or errored still raises ReadinessChecks but none of the
  // three per-result counters.
  if (a.Result == event::kAuditAllowed) {
    ++m_.ReadinessAllowed;
  } else if (a.Result == event::kAuditBlocked) {
    ++m_.ReadinessBlocks;
  } else if (a.Result == event::kAuditErrored) {
    ++m_.ReadinessErrors;
  }
  if (a.Recovered) ++m_.ReadinessRecoveries;
  // These add the counts each audit carries, rather than counting audits.
  m_.ReadinessMissingProjectChecks += a.MissingProjectChecks;
  m_.ReadinessIncompleteTodos += a.IncompleteTodos;
  m_.ReadinessCommandMismatches += a.CommandMismatchMissing;
}

std::string encodeMetrics(const RunMetrics& m) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("prompt_tokens").Int(m.PromptTokens);
  w.Key("completion_tokens").Int(m.CompletionTokens);
  w.Key("cache_hit_tokens").Int(m.CacheHitTokens);
  w.Key("cache_miss_tokens").Int(m.CacheMissTokens);
  w.Key("steps").Int(m.Steps);
  w.Key("cost").Double(m.Cost);
  w.Key("currency").String(m.Currency);
  w.Key("compactions").Int(m.Compactions);
  w.Key("readiness_checks").Int(m.ReadinessChecks);
  w.Key("readiness_allowed").Int(m.ReadinessAllowed);
  w.Key("readiness_blocks").Int(m.ReadinessBlocks);
  w.Key("readiness_recoveries").Int(m.ReadinessRecoveries);
  w.Key("readiness_errors").Int(m.ReadinessErrors);
  w.Key("readiness_missing_project_checks").Int(m.ReadinessMissingProjectChecks);
  w.Key("readiness_incomplete_todos").Int(m.ReadinessIncompleteTodos);
  w.Key("readiness_command_mismatches").Int(m.ReadinessCommandMismatches);
  w.EndObject();
  // Keys are written in the struct's field order, and the compact text is then reindented.
  return base::JsonIndent(w.str());
}

base::Status writeMetrics(const std::string& path, const RunMetrics& m) {
  return fileutil::WriteFileAtomic(path, encodeMetrics(m), 0644);
}

}  // namespace tarnwick::cli
