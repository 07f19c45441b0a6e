// Progress reports from the agent side to the front ends: one Event record per report,
// handed to a Sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::event {

enum class Kind : int {
  kTurnStarted = 0,
  kReasoning = 1,
  kText = 2,
  kMessage = 3,
  kToolDispatch = 4,
  kToolResult = 5,
  kUsage = 6,
  kNotice = 7,
  kPhase = 8,
  kApprovalRequest = 9,
  kAskRequest = 10,
  kTurnDone = 11,
  kCompactionStarted = 12,
  kCompactionDone = 13,
  kToolProgress = 14,
  kMCPSurfaceReady = 15,
  kRetry = 16,
  kSteer = 17,
};

/// The wire name of a kind ("turn_started" ...); empty for kRetry, which has none.
std::string_view KindName(Kind k);

enum class Level : int { kInfo = 0, kWarning = 1 };

struct FileDiff {
  std::string Diff;
  int64_t Added = 0;
  int64_t Removed = 0;
};

struct Profile {
  std::string Model;
  std::string Effort;
};

/// The tool call an event reports (kinds 4, 5, 14).
struct Tool : FileDiff {
  std::string ID;
  std::string Name;
  std::string Args;
  std::string Output;
  std::string Err;
  bool ReadOnly = false;
  bool Truncated = false;
  int64_t DurationMs = 0;
  bool Partial = false;
  std::string ParentID;
  std::shared_ptr<const event::Profile> Profile;
};

struct Approval {
  std::string ID;
  std::string Tool;
  std::string Subject;
};

struct AskOption {
  std::string Label;
  std::string Description;
};

struct AskQuestion {
  std::string ID;
  std::string Header;
  std::string Prompt;
  std::vector<AskOption> Options;
  bool Multi = false;
};

struct Ask {
  std::string ID;
  std::vector<AskQuestion> Questions;
};

struct AskAnswer {
  std::string QuestionID;
  std::vector<std::string> Selected;
};

struct Compaction {
  std::string Trigger;  // "auto" or "manual"
  int64_t Messages = 0;
  std::string Summary;
  std::string Archive;
};

struct CacheDiagnostics {
  std::string PrefixHash;
  bool PrefixChanged = false;
  std::vector<std::string> PrefixChangeReasons;
  std::string SystemHash;
  std::string ToolsHash;
  int64_t LogRewriteVersion = 0;
  int64_t ToolSchemaTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t CacheHitTokens = 0;
};

/// One progress report. A zeroed record is a valid turn_started event; emitters set only
/// the fields their kind uses. Shared references are not changed after the emit.
struct Event {
  event::Kind Kind = Kind::kTurnStarted;
  std::string Text;
  std::string Reasoning;
  event::Tool Tool;
  std::shared_ptr<const provider::Usage> Usage;
  std::shared_ptr<const provider::Pricing> Pricing;
  std::shared_ptr<const event::CacheDiagnostics> CacheDiagnostics;
  int64_t SessionHit = 0;
  int64_t SessionMiss = 0;
  event::Level Level = Level::kInfo;
  event::Approval Approval;
  event::Ask Ask;
  base::Error Err;
  event::Compaction Compaction;
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;
};

inline constexpr std::string_view kAuditAllowed = "allowed";
inline constexpr std::string_view kAuditBlocked = "blocked";
inline constexpr std::string_view kAuditErrored = "errored";

/// One final-answer readiness audit of the turn loop.
struct ReadinessAudit {
  std::string Result;  // kAuditAllowed, kAuditBlocked or kAuditErrored
  bool Recovered = false;
  int64_t MissingProjectChecks = 0;
  int64_t IncompleteTodos = 0;
  int64_t CommandMismatchMissing = 0;
};

/// Receives events. Emit must not fail; a sink that is not wrapped by Sync must be safe
/// for concurrent calls.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(const Event& e) = 0;
};

/// Optional second face of a sink that counts readiness audits.
class ReadinessAuditSink {
 public:
  virtual ~ReadinessAuditSink() = default;
  virtual void RecordReadinessAudit(const ReadinessAudit& a) = 0;
};

/// A sink made from a function; an empty function ignores events.
class FuncSink final : public Sink {
 public:
  explicit FuncSink(std::function<void(const Event&)> fn) : fn_(std::move(fn)) {}
  void Emit(const Event& e) override {
    if (fn_) fn_(e);
  }

 private:
  std::function<void(const Event&)> fn_;
};

/// The process-wide sink that ignores every event.
const std::shared_ptr<Sink>& NopSink();

/// Serialises emits into sink; an absent sink gives NopSink().
std::shared_ptr<Sink> Sync(std::shared_ptr<Sink> sink);

/// Hands a to sink when it counts audits; otherwise does nothing.
void RecordReadinessAudit(const std::shared_ptr<Sink>& sink, const ReadinessAudit& a);

/// A sink that is absent becomes NopSink().
inline std::shared_ptr<Sink> OrNop(std::shared_ptr<Sink> sink) {
  return sink ? std::move(sink) : NopSink();
}

}  // namespace tarnwick::event
