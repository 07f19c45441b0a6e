// The system clipboard's text through the desktop's own programs: wl-copy and wl-paste
// under Wayland, xclip (or xsel) under X11. Every program runs without a shell, with the
// text on its standard input, under the same 10 s limit as the clipboard image reader.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::platform {

/// The largest clipboard text read or written; a larger one is refused, never cut.
inline constexpr size_t kMaxClipboardText = size_t{16} << 20;
inline constexpr auto kClipboardLimit = std::chrono::seconds(10);

/// One clipboard program and its arguments.
struct clipboardTool {
  std::string program;
  std::vector<std::string> args;
};

/// The programs to try in order, from WAYLAND_DISPLAY and DISPLAY: writers when write
/// is set, else readers. Only programs found on PATH are listed.
std::vector<clipboardTool> clipboardTools(bool write);

/// Puts text on the system clipboard with the first program that succeeds. Fails when
/// the text is over kMaxClipboardText or no program works.
base::Status WriteClipboardText(std::string_view text);

/// The clipboard's text from the first program that succeeds (possibly empty).
std::expected<std::string, base::Error> ReadClipboardText();

}  // namespace tarnwick::platform
