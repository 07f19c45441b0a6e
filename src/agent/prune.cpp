// Pruning: large tool results in the middle of a conversation become a one-line
// placeholder, after the full results were archived. No model call is needed.
#include <fmt/format.h>

#include "agent/compaction.h"

namespace tarnwick::agent {

PruneResult Compactor::PruneStaleToolResults() {
  PruneResult out;
  // Without a known context window pruning does nothing and returns an empty result.
  if (settings_.ContextWindow <= 0) return out;
  auto session = deps_.Session();
  if (!session) return out;
  const std::vector<provider::Message> messages = session->Snapshot();
  // Messages before PrefixEnd and from TailStart on are never touched; only the span between them
  // is scanned.
  FoldPlan plan = planCompaction(messages, 1);
  if (!plan.Valid) return out;
  std::vector<size_t> candidates;
  for (size_t i = plan.PrefixEnd; i < plan.TailStart; ++i) {
    const provider::Message& m = messages[i];
    if (m.Role != provider::kRoleTool) continue;
    if (provider::ContentLen(m.Content) < kPruneMinBytes) continue;
    // Results already replaced by a placeholder are skipped, so a second prune finds nothing new.
    if (provider::ContentString(m.Content).starts_with(kElidedPrefix)) continue;
    candidates.push_back(i);
  }
  if (candidates.empty()) return out;
  // Archiving happens before any rewrite; if it fails, the error is returned and the conversation
  // is left unchanged.
  if (!settings_.ArchiveDir.empty()) {
    std::vector<provider::Message> batch;
    batch.reserve(candidates.size());
    for (size_t i : candidates) batch.push_back(messages[i]);
    auto archive = archiveMessages(settings_.ArchiveDir, batch);
    if (!archive) {
      out.Err = base::Wrap("archive", archive.error());
      return out;
    }
    out.Archive = *archive;
  }
  std::vector<provider::Message> next = messages;
  for (size_t i : candidates) {
    int64_t size = provider::ContentLen(next[i].Content);
    std::string placeholder = fmt::format(
        "{}{}, {} bytes dropped to save context; re-run the tool if the data is needed again]",
        kElidedPrefix, next[i].Name, size);
    // For example, a 10,000-byte result with a 120-byte placeholder adds 9,880 to BytesSaved.
    out.BytesSaved += size - static_cast<int64_t>(placeholder.size());
    next[i].Content = std::move(placeholder);
    ++out.Count;
  }
  install(*session, messages, std::move(next));
  // Raising the rewrite version after installing makes the prefix tracker report a log_rewrite
  // change on the next model call.
  session->IncrementRewrite();
  return out;
}

}  // namespace tarnwick::agent
