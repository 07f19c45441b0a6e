#include "cli/chat/list_window.h"

#include <algorithm>

#include "cli/render/style.h"
#include "i18n/format.h"
#include "i18n/language.h"

namespace tarnwick::cli {

int drawnRows(std::string_view s) {
  return s.empty() ? 0 : static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

int listStart(int remembered, int cursor, int count, int total) {
  const int start = std::clamp(remembered, cursor - count + 1, cursor);
  return std::clamp(start, 0, std::max(total - count, 0));
}

fittedList fitList(int total, int cursor, int& top, int maxRows, const std::function<std::string(int, int)>& draw) {
  if (total <= 0) return {draw(0, 0), 0, true};
  cursor = std::clamp(cursor, 0, total - 1);
  if (maxRows <= 0) return {draw(0, total), 0, true};
  // The whole list is drawn only when it can fit at all: a list of hundreds is never laid
  // out whole just to be cut.
  if (total <= maxRows) {
    std::string whole = draw(0, total);
    if (drawnRows(whole) <= maxRows) {
      top = 0;
      return {std::move(whole), 0, true};
    }
  }
  // One entry shows what the dialog takes besides its list; the first guess is every row
  // left, plus the two more rows that may go once the window grows, then fewer until it fits.
  int start = listStart(top, cursor, 1, total);
  std::string one = draw(start, 1);
  const int guess = maxRows - (drawnRows(one) - 1) + 2;
  for (int count = std::min(total - 1, guess); count > 1; --count) {
    start = listStart(top, cursor, count, total);
    std::string drawn = draw(start, count);
    if (drawnRows(drawn) <= maxRows) {
      top = start;
      return {std::move(drawn), start, true};
    }
  }
  start = listStart(top, cursor, 1, total);
  top = start;
  return {std::move(one), start, drawnRows(one) <= maxRows};
}

std::string moreAboveRow(int n) { return dim(i18n::Format(i18n::Active().ChooserMoreAboveFmt, n)); }

std::string moreBelowRow(int n) { return dim(i18n::Format(i18n::Active().ChooserMoreBelowFmt, n)); }

std::string listBody(std::string_view head, const std::vector<std::string>& entries, int first, int count,
                     std::string_view tail) {
  const int total = static_cast<int>(entries.size());
  first = std::clamp(first, 0, total);
  const int end = std::clamp(first + count, first, total);
  std::string out(head);
  auto row = [&](std::string_view r) {
    if (!out.empty()) out += '\n';
    out += r;
  };
  if (first > 0) row(moreAboveRow(first));
  for (int i = first; i < end; ++i) row(entries[static_cast<size_t>(i)]);
  if (end < total) row(moreBelowRow(total - end));
  if (!tail.empty()) row(tail);
  return out;
}

}  // namespace tarnwick::cli
