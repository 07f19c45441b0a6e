/*
 * Reads and compares the plain texts of goal mode: the status marker on an answer's last non-blank
 * line, blocked reasons reduced to a comparable form, a goal shortened for notices, and the latest
 * non-blank assistant text. sameGoalBlock builds on normalizeGoalBlockReason, which builds on
 * cleanGoalBlockReason.
 */
#include "control/goal_text.h"

#include <utf8proc.h>

#include <string_view>

#include "base/text.h"

namespace tarnwick::control {

namespace {

constexpr std::string_view kCompleteMarker = "[goal:complete]";
constexpr std::string_view kContinueMarker = "[goal:continue]";
constexpr std::string_view kBlockedPrefix = "[goal:blocked:";

// The characters stripped from both ends of a blocked reason, full-width forms included.
constexpr std::u32string_view kReasonTrim = U" \t\r\n:：,，.。;；!！?？-—_[]()（）";

bool isReasonTrim(char32_t r) { return kReasonTrim.find(r) != std::u32string_view::npos; }

// Letters of every case category and decimal digits are the characters a normalised reason keeps;
// marks and other number forms count as gaps.
bool isLetterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<GoalMarker> parseGoalStatusMarker(std::string_view text) {
  size_t end = text.size();
  // Walks lines backwards, end being the exclusive end of the current line; blank lines are
  // skipped and the first non-blank one from the end decides, so any text after a marker defeats
  // it.
  while (true) {
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = base::TrimSpace(text.substr(begin, end - begin));
    if (!line.empty()) {
      std::string lower = base::ToLower(line);
      if (lower == kCompleteMarker) return GoalMarker{"complete", ""};
      if (lower == kContinueMarker) return GoalMarker{"continue", ""};
      // The size check leaves room for the prefix and the closing bracket, so "[goal:blocked:]"
      // passes with an empty reason.
      if (lower.starts_with(kBlockedPrefix) && lower.ends_with("]") &&
          line.size() >= kBlockedPrefix.size() + 1) {
        // The prefix is ASCII, so its length is the same in the line as typed.
        std::string_view reason =
            line.substr(kBlockedPrefix.size(), line.size() - kBlockedPrefix.size() - 1);
        return GoalMarker{"blocked", std::string(base::TrimSpace(reason))};
      }
      // A non-blank last line that is no marker ends the search with nothing.
      return std::nullopt;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

std::string cleanGoalBlockReason(std::string_view reason) {
  std::string_view s = base::TrimSpace(reason);
  // Peels whole code points, so multi-byte punctuation such as the full-width colon goes without
  // splitting a character.
  while (!s.empty()) {
    auto r = base::DecodeRune(s, 0);
    if (!isReasonTrim(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    auto r = base::DecodeLastRune(s, s.size());
    if (!isReasonTrim(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return std::string(s);
}

std::string normalizeGoalBlockReason(std::string_view reason) {
  std::string lower = base::ToLower(cleanGoalBlockReason(reason));
  std::string out;
  bool gap = false;
  // Example: "Need API-key!" cleans to "Need API-key", lower-cases to "need api-key" and yields
  // "need api key"; the gap flag puts a blank only between kept characters, never at either end.
  for (size_t i = 0; i < lower.size();) {
    auto r = base::DecodeRune(lower, i);
    i += r.size;
    if (isLetterOrDigit(r.rune)) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      base::AppendRune(out, r.rune);
    } else {
      gap = true;
    }
  }
  return out;
}

bool sameGoalBlock(std::string_view a, std::string_view b) {
  return normalizeGoalBlockReason(a) == normalizeGoalBlockReason(b);
}

std::string ShortGoalForNotice(std::string_view goal) {
  std::string collapsed;
  for (std::string_view w : base::Fields(goal)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  }
  // Counts code points, not bytes, so a goal of exactly 160 code points comes back whole.
  if (base::RuneCount(collapsed) <= 160) return collapsed;
  return std::string(base::FirstRunes(collapsed, 160)) + "...";
}

std::string lastAssistantText(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != provider::kRoleAssistant) continue;
    std::string text = provider::ContentString(it->Content);
    if (!base::TrimSpace(text).empty()) return text;
  }
  return "";
}

}  // namespace tarnwick::control
