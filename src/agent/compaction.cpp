// Measures, fold planning and the automatic and manual compaction of a conversation.
#include "agent/compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace tarnwick::agent {

namespace {

// The cap on a user turn's estimated tokens for it to stay verbatim; pinnableUserTurn also limits
// it to 15% of a known window.
constexpr int64_t kPinnableMaxTokens = 1500;
// The cap on the recent tail's token budget, which planWithRatio takes as min(window/2, this); a
// window of 8000 gives 4000.
constexpr int64_t kTailMaxTokens = 16384;
// The fallback ratio of tokens per byte, four bytes to a token, used when the last usage cannot
// calibrate one.
constexpr double kDefaultTokPerChar = 0.25;

// Counts one token per code point, a deliberately generous estimate used only by
// estimateMessagesTokens for the minimum fold size.
int64_t estimateTextTokens(std::string_view s) {
  return s.empty() ? 0 : static_cast<int64_t>(base::RuneCount(s));
}

int64_t charsOfMessages(const std::vector<provider::Message>& messages) {
  int64_t n = 0;
  for (const provider::Message& m : messages) n += msgChars(m);
  return n;
}

// Bytes times ratio, truncated: 2000 bytes at 0.25 gives 500.
int64_t estimatedTokens(const provider::Message& m, double ratio) {
  return static_cast<int64_t>(static_cast<double>(msgChars(m)) * ratio);
}

bool isRole(const provider::Message& m, std::string_view role) { return m.Role == role; }

}  // namespace

// Tool call ids and reasoning content are not counted, unlike in estimateMessagesTokens.
int64_t msgChars(const provider::Message& m) {
  int64_t n = provider::ContentLen(m.Content);
  for (const provider::ToolCall& tc : m.ToolCalls) {
    n += static_cast<int64_t>(tc.Name.size() + tc.Arguments.size());
  }
  return n;
}

// A single message "hi" with no tool calls estimates 4 + 2 = 6.
int64_t estimateMessagesTokens(const std::vector<provider::Message>& messages) {
  int64_t total = 0;
  for (const provider::Message& m : messages) {
    total += 4 + estimateTextTokens(provider::ContentString(m.Content)) +
             estimateTextTokens(m.ReasoningContent) + estimateTextTokens(m.Name) +
             estimateTextTokens(m.ToolCallID);
    for (const provider::ToolCall& tc : m.ToolCalls) {
      total += 8 + estimateTextTokens(tc.ID) + estimateTextTokens(tc.Name) +
               estimateTextTokens(tc.Arguments);
    }
  }
  return total;
}

bool isCompactionSummary(const provider::Message& m) {
  if (!isRole(m, provider::kRoleUser)) return false;
  std::string text = provider::ContentString(m.Content);
  // Only newlines and spaces are skipped, so a summary after a tab is not recognised; empty or
  // all-blank text is not a summary.
  size_t start = text.find_first_not_of("\n ");
  if (start == std::string::npos) return false;
  return std::string_view(text).substr(start).starts_with(kCompactionSummaryOpen);
}

provider::Message compactionSummaryMessage(std::string_view summary) {
  provider::Message m;
  m.Role = std::string(provider::kRoleUser);
  // The head begins with the open tag, so isCompactionSummary recognises every message built here.
  m.Content = fmt::format("{}{}\n{}", kCompactionSummaryHead, summary, kCompactionSummaryClose);
  return m;
}

Compactor::Compactor(CompactionSettings settings, CompactionDeps deps)
    : settings_(std::move(settings)), deps_(std::move(deps)) {
  // After this the sink is never null, so notice and emitCompaction call it without checks;
  // non-positive settings fall back to the defaults below.
  deps_.Sink = event::OrNop(std::move(deps_.Sink));
  if (settings_.SoftCompactRatio <= 0) settings_.SoftCompactRatio = 0.5;
  if (settings_.CompactRatio <= 0) settings_.CompactRatio = 0.8;
  if (settings_.CompactForceRatio <= 0) settings_.CompactForceRatio = 0.9;
  if (settings_.RecentKeep <= 0) settings_.RecentKeep = 2;
}

double Compactor::tokPerCharOf(const std::vector<provider::Message>& messages) const {
  auto usage = deps_.LastUsage ? deps_.LastUsage() : nullptr;
  if (!usage || usage->PromptTokens <= 0) return kDefaultTokPerChar;
  int64_t chars = charsOfMessages(messages);
  if (chars <= 0) return kDefaultTokPerChar;
  // Calibrates from the last prompt: 3000 prompt tokens over 12000 bytes gives 0.25; quotients
  // outside (0.05, 2) are treated as implausible and give the default.
  double q = static_cast<double>(usage->PromptTokens) / static_cast<double>(chars);
  return q > 0.05 && q < 2 ? q : kDefaultTokPerChar;
}

double Compactor::tokPerChar() const {
  auto session = deps_.Session();
  // With no session the empty list has zero bytes, so the default ratio results.
  return tokPerCharOf(session ? session->Snapshot() : std::vector<provider::Message>{});
}

bool Compactor::pinnableUserTurn(const provider::Message& m, double ratio) const {
  int64_t w = settings_.ContextWindow;
  // A window of 8000 gives min(1200, 1500) = 1200; a window of 20000 is capped at 1500.
  int64_t limit =
      w > 0 ? std::min(static_cast<int64_t>(0.15 * static_cast<double>(w)), kPinnableMaxTokens)
            : kPinnableMaxTokens;
  return estimatedTokens(m, ratio) <= limit;
}

// The prefix is an optional leading system message, then the first user turn if it is small and
// not a summary, then any run of summaries: [system, small user, summary, assistant] gives 3.
size_t Compactor::pinnedPrefixLen(const std::vector<provider::Message>& messages,
                                  double ratio) const {
  size_t i = !messages.empty() && isRole(messages[0], provider::kRoleSystem) ? 1 : 0;
  if (i < messages.size() && isRole(messages[i], provider::kRoleUser) &&
      !isCompactionSummary(messages[i]) && pinnableUserTurn(messages[i], ratio)) {
    ++i;
  }
  while (i < messages.size() && isCompactionSummary(messages[i])) ++i;
  return i;
}

size_t Compactor::tailStart(const std::vector<provider::Message>& messages, size_t prefixEnd,
                            int64_t budget, size_t floor, double ratio) const {
  const size_t n = messages.size();
  size_t start = n;
  int64_t taken = 0;
  // Visits indices n-1 down to prefixEnd+1, so the message at prefixEnd is never taken into the
  // tail by this loop.
  for (size_t i = n; i-- > prefixEnd + 1;) {
    int64_t est = estimatedTokens(messages[i], ratio);
    // n - i counts the messages taken including this one, so the newest floor messages join
    // regardless of budget: with floor 2, indices n-1 and n-2 always do.
    if (n - i > floor && taken + est > budget) break;
    taken += est;
    start = i;
  }
  while (start < n && start > prefixEnd && isRole(messages[start], provider::kRoleTool)) --start;
  return start;
}

FoldPlan Compactor::planWithRatio(const std::vector<provider::Message>& messages, size_t minimum,
                                  double ratio) const {
  FoldPlan p;
  p.PrefixEnd = pinnedPrefixLen(messages, ratio);
  // At least 2 recent messages are kept even when RecentKeep is set to 1.
  const size_t floor = static_cast<size_t>(std::max<int64_t>(settings_.RecentKeep, 2));
  const int64_t w = settings_.ContextWindow;
  int64_t start;
  if (w > 0) {
    int64_t budget = std::min<int64_t>(w / 2, kTailMaxTokens);
    start = static_cast<int64_t>(tailStart(messages, p.PrefixEnd, budget, floor, ratio));
  } else {
    // Without a known window the last floor messages form the tail; in a short conversation this
    // may fall below the prefix or below zero, which the clamp after this branch absorbs.
    start = static_cast<int64_t>(messages.size()) - static_cast<int64_t>(floor);
    while (start > static_cast<int64_t>(p.PrefixEnd) &&
           isRole(messages[static_cast<size_t>(start)], provider::kRoleTool)) {
      --start;
    }
  }
  p.TailStart = static_cast<size_t>(std::max<int64_t>(start, static_cast<int64_t>(p.PrefixEnd)));
  // A plan is valid only when the fold range holds at least minimum messages.
  p.Valid = p.TailStart - p.PrefixEnd >= minimum;
  return p;
}

FoldPlan Compactor::planCompaction(const std::vector<provider::Message>& messages,
                                   size_t minimum) const {
  return planWithRatio(messages, minimum, tokPerCharOf(messages));
}

Compactor::Partition Compactor::partitionFold(const std::vector<provider::Message>& range,
                                              double ratio) const {
  Partition p;
  for (const provider::Message& m : range) {
    // Small user turns of the range survive verbatim, in order, before the summary; everything
    // else is folded.
    bool keep =
        isRole(m, provider::kRoleUser) && !isCompactionSummary(m) && pinnableUserTurn(m, ratio);
    (keep ? p.Kept : p.Fold).push_back(m);
  }
  return p;
}

void Compactor::notice(std::string text, event::Level level) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::move(text);
  e.Level = level;
  deps_.Sink->Emit(e);
}

void Compactor::emitCompaction(event::Kind kind, event::Compaction c) const {
  event::Event e;
  e.Kind = kind;
  e.Compaction = std::move(c);
  deps_.Sink->Emit(e);
}

void Compactor::install(Session& session, const std::vector<provider::Message>& snapshot,
                        std::vector<provider::Message> next) {
  // A message added while the summariser ran must not vanish with the rewrite.
  std::vector<provider::Message> now = session.Snapshot();
  // Later messages are carried over only when the old snapshot is still a prefix of the session;
  // otherwise next replaces the session as built.
  if (now.size() > snapshot.size() && std::equal(snapshot.begin(), snapshot.end(), now.begin())) {
    next.insert(next.end(), std::make_move_iterator(now.begin() + snapshot.size()),
                std::make_move_iterator(now.end()));
  }
  session.Replace(std::move(next));
}

void Compactor::maybeCompact(const base::Context& ctx,
                             const std::shared_ptr<const provider::Usage>& usage) {
  const int64_t w = settings_.ContextWindow;
  if (w <= 0 || !usage || usage->PromptTokens == 0) return;
  const int64_t p = usage->PromptTokens;
  const double wd = static_cast<double>(w);
  // A window of 10000 with the default ratios gives soft 5000, threshold 8000 and force 9000.
  const int64_t soft = static_cast<int64_t>(settings_.SoftCompactRatio * wd);
  const int64_t threshold = static_cast<int64_t>(settings_.CompactRatio * wd);
  const int64_t forceAt = static_cast<int64_t>(settings_.CompactForceRatio * wd);
  // The soft notice is emitted once per climb, and that reply causes no compaction.
  if (p >= soft && p < threshold && !softCompactNoticed_) {
    softCompactNoticed_ = true;
    notice(
        fmt::format("context reached {:.0f}% of window; keeping cache-first prefix until "
                    "compact threshold {:.0f}%",
                    settings_.SoftCompactRatio * 100, settings_.CompactRatio * 100));
    return;
  }
  if (p < threshold) {
    consecutiveCompacts_ = 0;
    compactStuck_ = false;
    // The soft notice is re-armed only when the prompt falls below the soft mark, not merely below
    // the threshold.
    if (p < soft) softCompactNoticed_ = false;
    return;
  }
  // Once stuck, nothing happens until a prompt below the threshold clears the flag above.
  if (compactStuck_) return;
  const bool force = p >= forceAt;
  const double ratio = tokPerChar();
  PruneResult pruned = PruneStaleToolResults();
  if (!pruned.Err && pruned.Count > 0) {
    // 20000 pruned bytes at 0.25 estimate 5000 tokens; a prompt of 8500 then counts as 3500, below
    // a threshold of 8000, so an unforced compaction is skipped.
    int64_t saved = static_cast<int64_t>(static_cast<double>(pruned.BytesSaved) * ratio);
    notice(fmt::format("pruned {} stale tool results (~{} tokens est.) before compaction",
                       pruned.Count, saved));
    if (!force && p - saved < threshold) return;
  }
  // A failed compaction is only reported and does not count towards the stuck limit.
  if (auto s = compact(ctx, "auto", "", force); !s) {
    notice(fmt::format("compaction skipped: {}", s.error().message()));
    return;
  }
  // The counter resets only when a reply's prompt falls below the threshold, so two compactions in
  // a row without that drop pause automatic compaction; a compaction that folded nothing also
  // counts.
  if (++consecutiveCompacts_ >= 2) {
    compactStuck_ = true;
    notice(fmt::format("context_window={} is too small for compaction to help (the system "
                       "prompt plus one turn already exceeds {:.0f}% of it); raise "
                       "context_window or shrink tool output. Auto-compaction paused until the "
                       "prompt drops.",
                       w, settings_.CompactRatio * 100),
           event::Level::kWarning);
  }
}

base::Status Compactor::compact(const base::Context& ctx, std::string_view trigger,
                                std::string_view focus, bool force) {
  auto session = deps_.Session();
  if (!session) return {};
  const std::vector<provider::Message> messages = session->Snapshot();
  const double ratio = tokPerCharOf(messages);
  FoldPlan plan = planWithRatio(messages, 2, ratio);
  // A plan needing two folded messages is tried first, then one.
  if (!plan.Valid) plan = planWithRatio(messages, 1, ratio);
  if (!plan.Valid) return {};
  std::vector<provider::Message> range(messages.begin() + static_cast<ptrdiff_t>(plan.PrefixEnd),
                                       messages.begin() + static_cast<ptrdiff_t>(plan.TailStart));
  Partition part = partitionFold(range, ratio);
  // Forced compaction skips the size check; an unforced fold below kMinFoldTokens is left alone.
  if (part.Fold.empty() || (!force && estimateMessagesTokens(part.Fold) < kMinFoldTokens)) {
    return {};
  }
  // Every failure after this emits a done event with zero folded messages, so each started event
  // is paired with a done event.
  emitCompaction(event::Kind::kCompactionStarted, {std::string(trigger), 0, "", ""});
  std::string fullFocus(focus);
  if (deps_.Hooks) {
    std::string extra = deps_.Hooks->PreCompact(ctx, trigger);
    if (!extra.empty()) fullFocus += (fullFocus.empty() ? "" : "\n") + extra;
  }
  std::string archive;
  if (!settings_.ArchiveDir.empty()) {
    auto written = archiveMessages(settings_.ArchiveDir, part.Fold);
    if (!written) {
      emitCompaction(event::Kind::kCompactionDone, {std::string(trigger), 0, "", ""});
      return std::unexpected(base::Wrap("archive", written.error()));
    }
    archive = *written;
  }
  // The summary covers the whole range, including the kept user turns.
  auto summary = summarizeMessages(ctx, range, fullFocus);
  if (!summary) {
    emitCompaction(event::Kind::kCompactionDone, {std::string(trigger), 0, "", ""});
    return std::unexpected(summary.error());
  }
  // For [system, u1, a1, u2 small, a2, u3, a3] with prefix 2 and tail 5, the result is [system,
  // u1, u2, summary, u3, a3].
  std::vector<provider::Message> next(messages.begin(),
                                      messages.begin() + static_cast<ptrdiff_t>(plan.PrefixEnd));
  next.insert(next.end(), part.Kept.begin(), part.Kept.end());
  next.push_back(compactionSummaryMessage(*summary));
  next.insert(next.end(), messages.begin() + static_cast<ptrdiff_t>(plan.TailStart),
              messages.end());
  install(*session, messages, std::move(next));
  session->IncrementRewrite();
  emitCompaction(event::Kind::kCompactionDone,
                 {std::string(trigger), static_cast<int64_t>(part.Fold.size()), *summary, archive});
  return {};
}

base::Status Compactor::CompactNow(const base::Context& ctx, std::string_view focus) {
  return compact(ctx, "manual", focus, true);
}

}  // namespace tarnwick::agent
