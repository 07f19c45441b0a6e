/*
 * Names event kinds and supplies the shared do-nothing sink and a locking wrapper. Sync puts one
 * mutex in front of a sink, so emits and readiness audits reach it one at a time.
 * RecordReadinessAudit forwards an audit only to a sink that also implements ReadinessAuditSink.
 */
#include "event/event.h"

#include <array>

namespace tarnwick::event {

std::string_view KindName(Kind k) {
  // Entries follow the Kind numbering, so index 16 is kRetry's empty name. A value outside the
  // table also yields an empty name.
  static constexpr std::array<std::string_view, 18> kNames = {
      "turn_started",       "reasoning",       "text",          "message",
      "tool_dispatch",      "tool_result",     "usage",         "notice",
      "phase",              "approval_request", "ask_request",  "turn_done",
      "compaction_started", "compaction_done", "tool_progress", "mcp_surface_ready",
      "",                   "steer"};
  auto i = static_cast<size_t>(k);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

const std::shared_ptr<Sink>& NopSink() {
  static const std::shared_ptr<Sink> nop = std::make_shared<FuncSink>([](const Event&) {});
  return nop;
}

namespace {

/// Holds its lock while the inner sink runs, so emits reach it one at a time.
class SyncSink final : public Sink, public ReadinessAuditSink {
 public:
  explicit SyncSink(std::shared_ptr<Sink> inner) : inner_(std::move(inner)) {}

  void Emit(const Event& e) override {
    std::lock_guard lock(mu_);
    inner_->Emit(e);
  }

  // Audits take the same lock as emits. They are dropped when the inner sink does not count
  // audits.
  void RecordReadinessAudit(const ReadinessAudit& a) override {
    std::lock_guard lock(mu_);
    if (auto* r = dynamic_cast<ReadinessAuditSink*>(inner_.get())) r->RecordReadinessAudit(a);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Sink> inner_;
};

}  // namespace

std::shared_ptr<Sink> Sync(std::shared_ptr<Sink> sink) {
  if (!sink) return NopSink();
  return std::make_shared<SyncSink>(std::move(sink));
}

void RecordReadinessAudit(const std::shared_ptr<Sink>& sink, const ReadinessAudit& a) {
  if (!sink) return;
  if (auto* r = dynamic_cast<ReadinessAuditSink*>(sink.get())) r->RecordReadinessAudit(a);
}

}  // namespace tarnwick::event
