/*
 * Holds the process-wide colour switch and active palette, and builds the escapes for palette
 * colours. A colour becomes a 24-bit escape when the terminal reports true colour and the hex
 * parses, and an xterm-256 escape otherwise. sgr and themeFg return the plain text when colour is
 * off, and all named colour functions go through them. The style helpers give the styling layer
 * the same choice of hex or index.
 */
#include "cli/render/style.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/env.h"
#include "style/sgr.h"

namespace tarnwick::cli {

bool colorEnabled = false;
cliPalette cliTheme;

bool detectColorFor(int fd) {
  // Any non-empty NO_COLOR value turns colour off before the terminal check.
  if (!base::env::Get("NO_COLOR").empty()) return false;
  if (base::env::Get("TERM") == "dumb") return false;
  return ::isatty(fd) == 1;
}

bool detectColor() { return detectColorFor(STDOUT_FILENO); }

bool supportsTrueColor() {
  std::string ct = base::env::Get("COLORTERM");
  // Only COLORTERM is compared without regard to case; TERM_PROGRAM must match exactly.
  std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ct.find("truecolor") != std::string::npos || ct.find("24bit") != std::string::npos) {
    return true;
  }
  const std::string tp = base::env::Get("TERM_PROGRAM");
  return tp == "vscode" || tp == "WezTerm" || tp == "iTerm.app";
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// base is 38 for foreground and 48 for background. Example: "#ff8000" with true colour gives
// "\x1b[38;2;255;128;0m"; without it, xterm 208 gives "\x1b[38;5;208m". The environment is read
// again on every call.
std::string colorSGR(std::string_view hex, int xterm, int base) {
  int r = 0, g = 0, b = 0;
  if (supportsTrueColor() && !hex.empty() && parseHexColor(hex, r, g, b)) {
    return fmt::format("\x1b[{};2;{};{};{}m", base, r, g, b);
  }
  return fmt::format("\x1b[{};5;{}m", base, xterm);
}

}  // namespace

// Example: "#1a2B3c" gives 26, 43 and 60, with either case of digit. The outputs are assigned only
// after all six digits read, so a failed parse leaves them untouched.
bool parseHexColor(std::string_view hex, int& r, int& g, int& b) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return false;
  int v[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    v[i] = hi * 16 + lo;
  }
  r = v[0], g = v[1], b = v[2];
  return true;
}

std::string fgSGR(std::string_view hex, int xterm) { return colorSGR(hex, xterm, 38); }
std::string bgSGR(std::string_view hex, int xterm) { return colorSGR(hex, xterm, 48); }

std::string sgr(std::string_view code, std::string_view text) {
  // With colour off no escape is added, so output stays plain text.
  if (!colorEnabled) return std::string(text);
  std::string out;
  out.reserve(code.size() + text.size() + style::kReset.size());
  out.append(code).append(text).append(style::kReset);
  return out;
}

std::string themeFg(const cliColor& c, std::string_view text) {
  if (!colorEnabled) return std::string(text);
  return sgr(fgSGR(c.hex, c.xterm), text);
}

std::string bold(std::string_view text) { return sgr("\x1b[1m", text); }
std::string italic(std::string_view text) { return sgr("\x1b[3m", text); }
std::string reverse(std::string_view text) { return sgr("\x1b[7m", text); }
std::string dim(std::string_view text) { return themeFg(cliTheme.faint, text); }
std::string accent(std::string_view text) { return themeFg(cliTheme.accent, text); }
std::string green(std::string_view text) { return themeFg(cliTheme.success, text); }
std::string red(std::string_view text) { return themeFg(cliTheme.err, text); }
std::string yellow(std::string_view text) { return themeFg(cliTheme.warn, text); }

style::Color themeLipColor(std::string_view hex, int xterm) {
  // The hex text is handed to the styling layer without the parse check that colorSGR makes.
  if (supportsTrueColor() && !hex.empty()) return style::Color(std::string(hex));
  return style::Color(std::to_string(xterm));
}

style::Style themeStyle(std::string_view hex, int xterm) {
  // With colour off, the styles carry no colour at all: the empty style here, and the given style
  // unchanged in the two helpers below.
  if (!colorEnabled) return style::Style();
  return style::Style().Foreground(themeLipColor(hex, xterm));
}

style::Style withThemeFG(const style::Style& s, std::string_view hex, int xterm) {
  if (!colorEnabled) return s;
  return s.Foreground(themeLipColor(hex, xterm));
}

style::Style withThemeBorderFG(const style::Style& s, std::string_view hex, int xterm) {
  if (!colorEnabled) return s;
  return s.BorderForeground(themeLipColor(hex, xterm));
}

}  // namespace tarnwick::cli
