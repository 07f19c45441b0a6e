// The transcript view: wrapping, the visible window with selection and scrollbar, copying.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/chat/model.h"

namespace tarnwick::cli {

/// text as a block of exactly width columns: word-wrapped (long words broken), escapes kept
/// in effect across breaks, tabs expanded, lines filled with blanks. Unchanged when width
/// is 0 or less.
std::string wrapTranscript(std::string_view text, int width);

/// The scrollbar thumb of a window of height rows at offset over total lines: its first
/// row and its size in rows; {0, 0} when everything fits.
std::pair<int, int> scrollbarThumb(int total, int height, int offset);

/// The scrollbar's cell on row: a plain blank when everything fits, the thumb "█" inside
/// [start, start + size), the faint track "│" elsewhere.
std::string scrollbarCell(int row, int total, int height, int start, int size);

/// The columns [from, to) that the selection from start to end (exclusive, reading order)
/// covers on wrapped line `line` of a view width columns wide; nothing when it covers none.
std::optional<std::pair<int, int>> selSpan(selPos start, selPos end, int line, int width);

}  // namespace tarnwick::cli
