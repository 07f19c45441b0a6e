// Colour escapes of the terminal front end: the palette types, the process-wide colour
// switch and active palette, SGR sequences for palette colours, the named colour
// functions and palette colours as styles of the styling layer.
//
// All state here is process-wide and unsynchronised: it is written at start-up and from
// the chat screen's single update loop, and read only there.
#pragma once
#include <string>
#include <string_view>

#include "style/color.h"
#include "style/style.h"

namespace tarnwick::cli {

/// One palette colour: "#rrggbb" and its xterm-256 index.
struct cliColor {
  std::string hex;
  int xterm = 0;
  bool operator==(const cliColor&) const = default;
};

/// A complete palette, copied by value. name is the mode ("dark" or "light"), style the
/// accent style applied.
struct cliPalette {
  std::string name, style;
  cliColor accent, muted, faint, success, warn, err, danger, border, selection, userBubbleBG,
      diffAddBG, diffDelBG, toolRead, toolProc;
  bool operator==(const cliPalette&) const = default;
};

/// Whether colour escapes are produced at all; set once at start-up.
extern bool colorEnabled;
/// The active palette.
extern cliPalette cliTheme;

/// False when NO_COLOR is non-empty or TERM is exactly "dumb"; otherwise whether
/// standard output is a terminal.
bool detectColor();
/// detectColor for the terminal check on fd instead of standard output.
bool detectColorFor(int fd);
/// True when COLORTERM (any case) contains "truecolor" or "24bit", or TERM_PROGRAM is
/// exactly "vscode", "WezTerm" or "iTerm.app". Reads the environment on every call.
bool supportsTrueColor();
/// "#rrggbb" or "rrggbb" to its components; false unless exactly six hex digits.
bool parseHexColor(std::string_view hex, int& r, int& g, int& b);

/// Foreground and background escapes: 24-bit when the terminal supports it and the hex
/// text reads, the xterm index otherwise. Produced whether or not colour is enabled.
std::string fgSGR(std::string_view hex, int xterm);
std::string bgSGR(std::string_view hex, int xterm);
/// code + text + reset when colour is enabled; the text unchanged otherwise.
std::string sgr(std::string_view code, std::string_view text);
std::string themeFg(const cliColor& c, std::string_view text);

std::string bold(std::string_view text);
std::string italic(std::string_view text);
std::string reverse(std::string_view text);
std::string dim(std::string_view text);     // faint
std::string accent(std::string_view text);  // accent
std::string green(std::string_view text);   // success
std::string red(std::string_view text);     // err
std::string yellow(std::string_view text);  // warn

/// The styling layer's colour for a palette colour: the hex text with true colour, the
/// index in decimal otherwise.
style::Color themeLipColor(std::string_view hex, int xterm);
/// A style with only that foreground; empty when colour is off.
style::Style themeStyle(std::string_view hex, int xterm);
style::Style withThemeFG(const style::Style& s, std::string_view hex, int xterm);
style::Style withThemeBorderFG(const style::Style& s, std::string_view hex, int xterm);

}  // namespace tarnwick::cli
