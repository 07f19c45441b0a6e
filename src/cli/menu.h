// Two small menus drawn straight onto the terminal where no full-screen interface runs:
// pick one row, or tick several. Both redraw in place after each key that changes
// something, offer a "/" search filter, and leave their last drawing on the screen.
//
// The menus read keys from the descriptor in and draw on out (standard input and output
// in the program; a pty pair in tests). in is switched to raw mode for the call with the
// output flags kept, and its mode comes back on every way out, also when the program is
// stopped by a terminate or hang-up while a menu is open.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::cli {

/// One row: the left column and the right column.
struct menuItem {
  std::string name;
  std::string desc;
};

/// The cancellation of a menu ("selection cancelled"); compare with base::Is.
const base::Error& errSelectionCancelled();

/// The index of the chosen row in items.
std::expected<size_t, base::Error> selectOne(std::string_view title,
                                             const std::vector<menuItem>& items,
                                             int in = STDIN_FILENO, int out = STDOUT_FILENO);
/// The indices in items of every ticked row, ascending, at least one.
std::expected<std::vector<size_t>, base::Error> selectMany(std::string_view title,
                                                           const std::vector<menuItem>& items,
                                                           int in = STDIN_FILENO,
                                                           int out = STDOUT_FILENO);

/// The items whose lower-cased name or description contains the lower-cased query (all
/// for an empty query), in order; filterIndices gives their positions in items.
std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query);
std::vector<size_t> filterIndices(const std::vector<menuItem>& items, std::string_view query);

/// Text that came from outside the program (a stored conversation, a server's model ids)
/// made safe to write to a terminal with the chat screen's own rules: colour kept, every
/// other escape sequence and control character dropped, invalid UTF-8 shown as U+FFFD.
/// The menus pass every row and title through it.
std::string outsideText(std::string_view text);

/// Rows of the terminal behind fd; 24 when the query fails or reports fewer than one.
int termHeight(int fd);
/// Columns of the terminal behind fd; 80 when the query fails.
int termWidth(int fd);

/// The search line: the accent magnifier, a blank, the query and "_"; ends with a bare
/// line feed.
void renderSearchBar(std::string& out, std::string_view query);

/// While it lives, a terminate, interrupt or hang-up first puts back the terminal mode
/// fd had when the guard was made, then takes its default effect. For prompts that
/// change the mode of a terminal (raw menus, keys typed without echo).
class TerminalModeGuard {
 public:
  explicit TerminalModeGuard(int fd);
  ~TerminalModeGuard();
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

  /// Puts the saved mode back now.
  void Restore();

 private:
  struct State;
  State* state_;
};

}  // namespace tarnwick::cli
