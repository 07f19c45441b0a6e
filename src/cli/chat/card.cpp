/*
 * Builds the card shown after a compaction as separate lines. The known triggers "auto" and
 * "manual" get localized labels, and any other trigger is shown as it is. The title line is
 * followed by one dim, bar-prefixed line per summary line and, when an archive path is given, a
 * final line naming it.
 */
#include "cli/chat/card.h"

#include <fmt/format.h>

#include "cli/render/style.h"
#include "i18n/language.h"

namespace tarnwick::cli {

std::vector<std::string> compactionCardLines(std::string_view trigger, int64_t messages,
                                             std::string_view summary, std::string_view archive) {
  const auto& msg = i18n::Active();
  std::string_view label = trigger;
  if (trigger == "auto") label = msg.CompactionAuto;
  if (trigger == "manual") label = msg.CompactionManual;
  std::vector<std::string> lines;
  lines.push_back(accent("◆ ") + fmt::format("{} · {} {} · {}", msg.CompactionTitle, messages,
                                             msg.CompactionUnit, label));
  while (!summary.empty() && summary.back() == '\n') summary.remove_suffix(1);
  for (size_t from = 0;;) {
    const size_t nl = summary.find('\n', from);
    const auto line =
        summary.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    lines.push_back(dim(fmt::format("  │ {}", line)));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (!archive.empty()) lines.push_back(dim(fmt::format("  │ archived {}", archive)));
  return lines;
}

}  // namespace tarnwick::cli
