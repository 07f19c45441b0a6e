// The pure parts of tool dispatch: batching, result truncation, and the signatures that the
// repeated-success guard and the storm breaker compare.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "provider/message.h"
#include "tool/output_limit.h"
#include "tool/tool.h"

namespace tarnwick::agent {

inline constexpr int kMaxParallelCalls = 8;
using tool::kMaxToolOutput;
using tool::kToolOutputKeep;

/// One slice of an answer's calls: [Start, End), run in parallel or one after the other.
struct ToolCallBatch {
  size_t Start = 0;
  size_t End = 0;
  bool Parallel = false;
  bool operator==(const ToolCallBatch&) const = default;
};

/// Whether a call may run beside others: read-only tools other than the to-do tools.
bool parallelisable(const tool::Registry& reg, std::string_view name);
/// Splits calls into runs of parallelisable calls and single other calls.
std::vector<ToolCallBatch> partitionToolCalls(const tool::Registry& reg,
                                              const std::vector<provider::ToolCall>& calls);

/// The output cut to its first and last 16 KiB (on character boundaries) with a marker,
/// when it is longer than 32 KiB. Returns the text and the notice (empty when uncut).
/// With cut, the text is one its tool already cut there: it counts at the length of the
/// whole output, and only bytes the tool kept are kept.
struct Truncated {
  std::string Text;
  std::string Notice;
  bool Cut = false;
};
Truncated truncateToolOutput(std::string_view text,
                             std::optional<tool::OutputCut> cut = std::nullopt);

/// The index moved forward past bytes that continue a multi-byte character.
size_t snapToRuneBoundary(std::string_view s, size_t i);
/// The text up to the first line feed.
std::string_view firstLine(std::string_view s);

/// Re-encodes JSON compactly with sorted keys; the trimmed text when it is not JSON.
std::string canonicalToolArgs(std::string_view args);
/// The words of a command joined by single blanks.
std::string normalizeShellCommand(std::string_view command);
/// Whether a shell command writes files: Python open() for writing, PowerShell writers,
/// in-place editors, or an output redirect outside quotes.
bool isShellFileWriteCommand(std::string_view command);
bool hasShellWriteRedirect(std::string_view command);
bool shellPythonOpenWrites(std::string_view lowered);
/// Whether the arguments of a task call ask for a background run.
bool isBackgroundTaskCall(std::string_view args);

/// The signature of a write-like call that the repeated-success guard counts; none for
/// read-only tools and calls that are not write-like.
std::optional<std::string> repeatSuccessSignature(std::string_view name, std::string_view args,
                                                  const tool::Tool& t);
/// The text that refuses a write-like call that already succeeded count times.
std::string repeatedSuccessText(std::string_view name, int count);

/// The signature of a batch in which every call failed without being refused; none
/// otherwise.
std::optional<std::string> batchStormSignature(const std::vector<provider::ToolCall>& calls,
                                               const std::vector<ToolOutcome>& outcomes);

}  // namespace tarnwick::agent
