// What View returns: one frame of the program.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::tui {

enum class MouseMode {
  kNone,
  kCellMotion,  // presses, releases, drags and the wheel, with SGR coordinates
};

/// The terminal's own cursor, placed in the frame and shown there.
struct Cursor {
  int x = 0;  // column from the left of the frame
  int y = 0;  // row from the top of the frame
  bool operator==(const Cursor&) const = default;
};

struct Frame {
  std::string content;           // lines joined by "\n"
  std::optional<Cursor> cursor;  // absent: the cursor stays hidden
  bool altScreen = false;
  MouseMode mouse = MouseMode::kNone;
};

}  // namespace tarnwick::tui
