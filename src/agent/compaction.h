// Context compaction and pruning: keeping a conversation inside the model's context
// window by folding the middle of it into a summary that the same model writes, after
// first trying to drop stale tool output. What is folded or dropped is archived first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"
#include "agent/session.h"
#include "agent/store_time.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace tarnwick::agent {

inline constexpr std::string_view kCompactionSummaryOpen = "<compaction-summary>";
inline constexpr std::string_view kCompactionSummaryHead =
    "<compaction-summary>\nSummary of earlier conversation (older messages were compacted to "
    "save context):\n";
inline constexpr std::string_view kCompactionSummaryClose = "</compaction-summary>";
inline constexpr std::string_view kElidedPrefix = "[elided tool result — ";
/// Folds whose messages estimate below this many tokens are not worth a model call.
inline constexpr int64_t kMinFoldTokens = 400;
/// Tool results of at least this many bytes are pruned.
inline constexpr int64_t kPruneMinBytes = 1024;

/// The fixed system prompt of the summariser.
std::string_view SummarizerPrompt();

/// Bytes that budget a message: content plus each tool call's name and arguments.
int64_t msgChars(const provider::Message& m);
/// The token estimate used for the minimum fold size: code points of every text field,
/// 4 per message and 8 per tool call.
int64_t estimateMessagesTokens(const std::vector<provider::Message>& messages);
/// A user message whose text, after leading newlines and spaces, opens a summary.
bool isCompactionSummary(const provider::Message& m);
/// The summary message that compaction inserts.
provider::Message compactionSummaryMessage(std::string_view summary);
/// The transcript the summariser reads.
std::string renderTranscript(const std::vector<provider::Message>& messages);

/// The archive of a batch of removed messages: a new file in directory named after the
/// local time (YYYYMMDD-HHMMSS.mmm.jsonl, "-1", "-2" ... appended when the name is
/// taken), created exclusively and never overwritten, one log line per message, synced.
std::expected<std::string, base::Error> archiveMessages(
    const std::string& directory, const std::vector<provider::Message>& messages);
/// archiveMessages with the time given (tests pin it to provoke name clashes).
std::expected<std::string, base::Error> archiveMessagesAt(
    const std::string& directory, const std::vector<provider::Message>& messages,
    const StoreTime& now);

/// One model call that summarises messages (focus appended to the fixed prompt).
std::expected<std::string, base::Error> summarize(const base::Context& ctx,
                                                  provider::Provider& prov, double temperature,
                                                  const std::vector<provider::Message>& messages,
                                                  std::string_view focus);

/// The settings of compaction, as the agent was configured.
struct CompactionSettings {
  int64_t ContextWindow = 0;  // 0 or less: unknown
  double SoftCompactRatio = 0.5;
  double CompactRatio = 0.8;
  double CompactForceRatio = 0.9;
  int64_t RecentKeep = 2;
  std::string ArchiveDir;  // empty: no archives
  double Temperature = 0;
};

/// What compaction uses of its agent. Session and LastUsage are read at each use, so
/// a session swapped between turns is the one compacted.
struct CompactionDeps {
  std::shared_ptr<provider::Provider> Provider;
  std::function<std::shared_ptr<agent::Session>()> Session;
  std::function<std::shared_ptr<const provider::Usage>()> LastUsage;
  std::shared_ptr<event::Sink> Sink;  // never absent after construction
  std::shared_ptr<ToolHooks> Hooks;   // may be absent
};

/// The fold range of a conversation: [PrefixEnd, TailStart).
struct FoldPlan {
  size_t PrefixEnd = 0;
  size_t TailStart = 0;
  bool Valid = false;
};

struct PruneResult {
  int64_t Count = 0;
  int64_t BytesSaved = 0;
  std::string Archive;
  base::Error Err;
};

/// Compaction state and operations of one agent. Not thread-safe: it runs on its
/// caller's thread, between the steps of a turn or between turns, never beside another
/// compaction, pruning or turn of the same agent.
class Compactor {
 public:
  Compactor(CompactionSettings settings, CompactionDeps deps);

  /// The automatic check after a model answer (usage may be absent).
  void maybeCompact(const base::Context& ctx, const std::shared_ptr<const provider::Usage>& usage);
  /// One compaction; finding nothing to fold is a success.
  base::Status compact(const base::Context& ctx, std::string_view trigger, std::string_view focus,
                       bool force);
  /// Manual compaction: trigger "manual", forced.
  base::Status CompactNow(const base::Context& ctx, std::string_view focus);
  /// Folds the messages from index on into one summary message.
  base::Status SummarizeFrom(const base::Context& ctx, int64_t index);
  /// Folds the messages before index (after a leading system message) into one.
  base::Status SummarizeUpTo(const base::Context& ctx, int64_t index);
  /// Replaces large tool results of the fold range by a placeholder, archiving them first.
  PruneResult PruneStaleToolResults();

  // Measures and planning, exposed for tests.
  double tokPerChar() const;
  FoldPlan planCompaction(const std::vector<provider::Message>& messages, size_t minimum) const;
  size_t pinnedPrefixLen(const std::vector<provider::Message>& messages, double ratio) const;
  bool pinnableUserTurn(const provider::Message& m, double ratio) const;
  struct Partition {
    std::vector<provider::Message> Kept;  // small user turns, kept verbatim
    std::vector<provider::Message> Fold;  // everything else of the range
  };
  Partition partitionFold(const std::vector<provider::Message>& range, double ratio) const;

  const CompactionSettings& Settings() const { return settings_; }
  bool SoftCompactNoticed() const { return softCompactNoticed_; }
  bool CompactStuck() const { return compactStuck_; }
  int ConsecutiveCompacts() const { return consecutiveCompacts_; }

 private:
  double tokPerCharOf(const std::vector<provider::Message>& messages) const;
  FoldPlan planWithRatio(const std::vector<provider::Message>& messages, size_t minimum,
                         double ratio) const;
  size_t tailStart(const std::vector<provider::Message>& messages, size_t prefixEnd, int64_t budget,
                   size_t floor, double ratio) const;
  std::expected<std::string, base::Error> summarizeMessages(
      const base::Context& ctx, const std::vector<provider::Message>& messages,
      std::string_view focus) const;
  void notice(std::string text, event::Level level = event::Level::kInfo) const;
  void emitCompaction(event::Kind kind, event::Compaction c) const;
  // Installs next on session, keeping messages appended after snapshot was taken.
  static void install(Session& session, const std::vector<provider::Message>& snapshot,
                      std::vector<provider::Message> next);

  CompactionSettings settings_;
  CompactionDeps deps_;
  bool softCompactNoticed_ = false;
  bool compactStuck_ = false;
  int consecutiveCompacts_ = 0;
};

}  // namespace tarnwick::agent
