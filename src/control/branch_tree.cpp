/*
 * Formats and resolves the branches of a log for the /branch command. FormatBranchTree groups
 * branches under their parent ids and prints them depth first, with box-drawing prefixes,
 * shortened ids and titles that get narrower with depth. resolveBranch matches a typed target
 * against exact ids, paths, names and id prefixes and requires a single candidate.
 * ParseBranchTarget separates a leading turn number from an optional name, and roundToMinute gives
 * coldResumeNotice its idle time.
 */
#include "control/branch_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "control/control_internal.h"

namespace tarnwick::control {

namespace {

// Go's strconv.Atoi: an optional sign and decimal digits that fit in 64 bits.
bool parseInt(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // from_chars accepts a leading "-" but not "+", so the sign is removed for the digit check and
  // only a minus is put back. Too many digits give an out-of-range error and false.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Ids of new logs begin "YYYYMMDD-HHMMSS.".
bool hasLogTimeStamp(std::string_view id) {
  if (id.size() < 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    // Positions 0–7 and 9–14 must be digits, position 8 a hyphen and position 15 a dot.
    bool ok = i == 8 ? id[i] == '-' : i == 15 ? id[i] == '.' : isDigit(id[i]);
    if (!ok) return false;
  }
  return true;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string jsonTitle(std::string_view text) {
  // An array is recognised by its opening bracket alone; objects are then labelled by the keys
  // they mention, checked in lower case.
  if (startsWith(text, "[")) return "JSON array";
  std::string lower = base::ToLower(text);
  if (contains(lower, "\"msg\"") && contains(lower, "success")) return "JSON response: success";
  if (!contains(lower, "\"error\"") && !contains(lower, "\"errors\"")) return "JSON object";
  return "JSON payload: error";
}

// One printed line of the tree and where its children go.
struct TreeItem {
  const agent::BranchInfo* branch;
  std::string prefix;
  bool last;
  int depth;
};

class TreePrinter {
 public:
  TreePrinter(const std::vector<agent::BranchInfo>& list, std::string_view current)
      : list_(list), current_(current) {
    std::set<std::string_view> ids;
    for (const auto& b : list) ids.insert(b.Meta.ID);
    for (const auto& b : list) {
      const std::string& parent = b.Meta.ParentID;
      // A parent id missing from the list makes the branch a root, so orphans are still printed at
      // the top level.
      if (parent.empty() || !ids.contains(parent)) {
        roots_.push_back(&b);
      } else {
        children_[parent].push_back(&b);
      }
    }
  }

  std::string Print() {
    out_ = "branches:\n";
    for (size_t i = 0; i < roots_.size(); ++i) walk(roots_[i], i + 1 == roots_.size());
    // Only parent ids that form a cycle leave branches unprinted.
    for (const auto& b : list_) walk(&b, true);
    // Only the final line feed is removed, so a single-branch list ends without a trailing
    // newline.
    if (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

 private:
  // Depth first without recursion: sidecars are outside input and a chain of forks may be
  // arbitrarily long.
  void walk(const agent::BranchInfo* root, bool last) {
    std::vector<TreeItem> stack{{root, "", last, 0}};
    while (!stack.empty()) {
      TreeItem item = std::move(stack.back());
      stack.pop_back();
      // Also stops a loop when a branch is reachable twice.
      if (!printed_.insert(item.branch).second) continue;
      line(item);
      // Below a last item the rail ends, so its children get blank indentation instead of a
      // vertical bar.
      std::string childPrefix = item.prefix + (item.last ? "   " : "│  ");
      auto it = children_.find(item.branch->Meta.ID);
      if (it == children_.end()) continue;
      const auto& kids = it->second;
      // Pushed in reverse so the first child is popped first and siblings print in list order.
      for (size_t i = kids.size(); i-- > 0;) {
        stack.push_back({kids[i], childPrefix, i + 1 == kids.size(), item.depth + 1});
      }
    }
  }

  void line(const TreeItem& item) {
    const agent::BranchInfo& b = *item.branch;
    std::string turns = b.Turns == 1 ? "1 turn" : fmt::format("{} turns", b.Turns);
    out_ += fmt::format("{}{} {}  {}  {}", item.prefix, item.last ? "└─" : "├─",
                        shortBranchID(b.Meta.ID), branchTitle(b.Meta.Name, b.Preview, item.depth),
                        turns);
    if (b.Meta.ID == current_) out_ += "  current";
    out_ += '\n';
  }

  const std::vector<agent::BranchInfo>& list_;
  std::string_view current_;
  std::vector<const agent::BranchInfo*> roots_;
  std::map<std::string_view, std::vector<const agent::BranchInfo*>> children_;
  std::set<const agent::BranchInfo*> printed_;
  std::string out_;
};

}  // namespace

std::chrono::nanoseconds roundToMinute(std::chrono::nanoseconds d) {
  using ns = std::chrono::nanoseconds;
  constexpr ns kMinute = std::chrono::minutes(1);
  ns rest = d % kMinute;  // same sign as d
  if (rest < ns::zero()) rest = -rest;
  // 89s has 29s left over, less than half a minute, so it rounds down to 60s. 90s has 30s, exactly
  // half, so it rounds away from zero to 120s, and -90s becomes -120s.
  if (rest + rest < kMinute) return d < ns::zero() ? d + rest : d - rest;
  // Halves round away from zero; results beyond the range saturate, as in Go.
  ns step = kMinute - rest;
  if (d >= ns::zero()) return d > ns::max() - step ? ns::max() : d + step;
  return d < ns::min() + step ? ns::min() : d - step;
}

std::expected<BranchTarget, base::Error> ParseBranchTarget(std::string_view arg) {
  std::string_view trimmed = base::TrimSpace(arg);
  auto words = base::Fields(trimmed);
  if (words.empty()) return BranchTarget{};
  int64_t turn = 0;
  // A first word that is not a plain integer, such as "fix" or one that overflows, makes the whole
  // trimmed text the name with no turn.
  if (!parseInt(words[0], turn)) return BranchTarget{0, std::string(trimmed), false};
  if (turn < 1) return base::Fail(base::NewError("usage: /branch [turn] [name]"));
  // The trimmed text has no leading space, so the first word starts at offset 0 and the name is
  // whatever follows it.
  std::string_view rest = trimmed.substr(words[0].size());
  return BranchTarget{turn, std::string(base::TrimSpace(rest)), true};
}

std::string oneLineBranch(std::string_view text, size_t width) {
  std::string joined;
  for (std::string_view w : base::Fields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (base::RuneCount(joined) <= width) return joined;
  // Runs of whitespace collapse to one space. Over width, the first width-1 code points are kept
  // and "..." appended; width 0 keeps none.
  return std::string(base::FirstRunes(joined, width > 0 ? width - 1 : 0)) + "...";
}

std::string shortBranchID(std::string_view id) {
  if (!hasLogTimeStamp(id)) return oneLineBranch(id, 18);
  // "12345678-123456.789x" becomes "5678-123456.789": the id without its first four digits, plus
  // up to three digits after the dot.
  std::string out = fmt::format("{}-{}", id.substr(4, 4), id.substr(9, 6));
  size_t n = 0;
  while (n < 3 && 16 + n < id.size() && isDigit(id[16 + n])) ++n;
  if (n > 0) out += fmt::format(".{}", id.substr(16, n));
  return out;
}

std::string branchTitle(std::string_view name, std::string_view preview, int depth) {
  std::string_view text = base::TrimSpace(name);
  if (text.empty()) text = base::TrimSpace(preview);
  if (startsWith(text, "[") || startsWith(text, "{")) return jsonTitle(text);
  // 32 code points at depth 0, four fewer per level, never below 18 (reached from depth 4).
  std::string title = oneLineBranch(text, static_cast<size_t>(std::max(18, 32 - 4 * depth)));
  return title.empty() ? "(untitled)" : title;
}

std::string FormatBranchTree(const std::vector<agent::BranchInfo>& list,
                             std::string_view currentID) {
  if (list.empty()) return "branches: none";
  return TreePrinter(list, currentID).Print();
}

std::string branchDisplayName(const agent::BranchInfo& b) {
  if (base::TrimSpace(b.Meta.Name).empty()) return b.Meta.ID;
  return fmt::format("{} ({})", b.Meta.Name, b.Meta.ID);
}

std::expected<agent::BranchInfo, base::Error> resolveBranch(
    const std::vector<agent::BranchInfo>& list, std::string_view target) {
  std::string lowTarget = base::ToLower(target);
  std::vector<const agent::BranchInfo*> candidates;
  for (const auto& b : list) {
    std::string lowID = base::ToLower(b.Meta.ID);
    // An exact id, a case-insensitive id or a path match returns immediately, before any prefix
    // candidate can make the target ambiguous.
    if (b.Meta.ID == target || lowID == lowTarget || b.Path == target) return b;
    bool byName = !b.Meta.Name.empty() && base::ToLower(base::TrimSpace(b.Meta.Name)) == lowTarget;
    // Name, id-prefix and short-id-prefix matches are collected, and only a single candidate
    // resolves.
    if (byName || startsWith(lowID, lowTarget) ||
        startsWith(base::ToLower(shortBranchID(b.Meta.ID)), lowTarget)) {
      candidates.push_back(&b);
    }
  }
  if (candidates.size() == 1) return *candidates[0];
  std::string_view what = candidates.empty() ? "not found" : "is ambiguous";
  return base::Fail(base::NewError(fmt::format("branch {} {}", base::GoQuote(target), what)));
}

std::string coldResumeNotice(std::chrono::nanoseconds idle, int64_t elided) {
  return fmt::format(
      "resumed after {} idle (provider cache expired) — elided {} stale tool results to "
      "cheapen the cold restart",
      base::GoDuration(roundToMinute(idle)), elided);
}

}  // namespace tarnwick::control
