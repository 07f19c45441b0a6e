// The one-shot run's metrics: tokens, cost and readiness-audit counts gathered from the
// events of one run, written as a small JSON file when asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "event/event.h"

namespace tarnwick::cli {

/// The summary of one run; written with the keys in declaration order.
struct RunMetrics {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t Steps = 0;  // usage events, one per model answer
  double Cost = 0;
  std::string Currency;  // of the last usage event that carried a price
  int64_t Compactions = 0;
  int64_t ReadinessChecks = 0;
  int64_t ReadinessAllowed = 0;
  int64_t ReadinessBlocks = 0;
  int64_t ReadinessRecoveries = 0;
  int64_t ReadinessErrors = 0;
  int64_t ReadinessMissingProjectChecks = 0;
  int64_t ReadinessIncompleteTodos = 0;
  int64_t ReadinessCommandMismatches = 0;
};

/// Counts what passes through and forwards every event unchanged to inner. Needs no lock:
/// the start-up code serialises emits and audits in front of it.
class metricsSink final : public event::Sink, public event::ReadinessAuditSink {
 public:
  explicit metricsSink(std::shared_ptr<event::Sink> inner) : inner_(std::move(inner)) {}
  void Emit(const event::Event& e) override;
  /// Counts the audit; forwards nothing.
  void RecordReadinessAudit(const event::ReadinessAudit& a) override;
  const RunMetrics& metrics() const { return m_; }

 private:
  std::shared_ptr<event::Sink> inner_;
  RunMetrics m_;
};

/// The JSON text: the sixteen keys in order, indented by two spaces, no final newline.
std::string encodeMetrics(const RunMetrics& m);
/// encodeMetrics written to path through a temporary file in the same directory, mode 0644.
base::Status writeMetrics(const std::string& path, const RunMetrics& m);

}  // namespace tarnwick::cli
