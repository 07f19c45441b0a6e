// The scrolling list the chat's dialogs share: when a dialog's rows do not all fit the
// rows the bottom block gives it, it shows a window of its list that holds the cursor
// row, with a row above and below telling how many entries are out of view. The window
// is remembered between frames and moves only as far as keeps the cursor in it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

/// The first of count list rows to show out of total: the remembered first row moved as
/// little as keeps the cursor's row in view, and within the list.
int listStart(int remembered, int cursor, int count, int total);

/// A list dialog drawn in at most maxRows terminal rows. draw(first, count) draws the
/// dialog with the list entries first..first+count-1 (and whatever marks the rest).
struct fittedList {
  std::string text;
  int first = 0;
  bool fits = true;  // false when even the cursor's entry alone does not fit
};

/// With maxRows <= 0, or when every entry fits, the whole list (top goes back to 0).
/// Otherwise the most entries that fit around the cursor, starting from top, which is
/// updated to the first entry drawn. When not even one entry fits, the cursor's entry
/// alone with fits false, so that the caller may draw a smaller form.
fittedList fitList(int total, int cursor, int& top, int maxRows, const std::function<std::string(int, int)>& draw);

/// The faint rows that tell how many entries are above and below the window ("↑ 3 more").
std::string moreAboveRow(int n);
std::string moreBelowRow(int n);

/// The common dialog body: head, then the entries first..first+count-1 with a more row
/// above and below when some are out of view, then tail (each part on its own rows; an
/// empty head or tail takes none).
std::string listBody(std::string_view head, const std::vector<std::string>& entries, int first, int count,
                     std::string_view tail);

/// The rows a drawn text takes: its line feeds plus one; none when empty.
int drawnRows(std::string_view s);

}  // namespace tarnwick::cli
