// Colour themes: the two built-in palettes, the eight accent styles, theme selection from
// the configuration and the environment, and the shared styles rebuilt on every change.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/render/style.h"
#include "style/style.h"
#include "tui/textarea.h"

namespace tarnwick::cli {

/// One row of the accent-style table.
struct cliThemeStyle {
  std::string name, mode;
  cliColor accent;
  std::string description;
};

/// A terminal background colour.
struct terminalRGB {
  int r = 0, g = 0, b = 0;
  bool looksLight() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b >= 150; }
};

const cliPalette& darkPalette();
const cliPalette& lightPalette();
/// The eight accent styles in listing order; the first is the default dark style.
std::span<const cliThemeStyle> cliThemeStyles();

/// Reports the terminal's background colour, or nothing. Replaceable for tests and for
/// commands that must not query the terminal.
using BackgroundProbe = std::function<std::optional<terminalRGB>()>;
extern BackgroundProbe terminalBackgroundProbe;
/// This platform has no background query: always nothing.
std::optional<terminalRGB> queryTerminalBackground();
/// Runs fn with a probe that reports nothing, restoring the previous probe on every way
/// out (also when fn throws).
void withoutTerminalProbe(const std::function<void()>& fn);

/// The row named name (trimmed, lower-cased), or nothing.
std::optional<cliThemeStyle> cliThemeStyleByName(std::string_view name);
/// "sandstone" for "light", "graphite" for anything else.
const cliThemeStyle& defaultCLIThemeStyle(std::string_view mode);
void applyCLIThemeStyle(cliPalette& p, const cliThemeStyle& row);
bool colorFGBGLooksLight();
std::string resolveCLIThemeMode(std::string_view mode);
cliPalette buildCLITheme(std::string_view mode, std::string_view style);
cliPalette resolveCLIThemeWithStyle(std::string_view modeOrStyle, std::string_view style);
/// Applies TARNWICK_THEME and TARNWICK_THEME_STYLE, resolves and installs the palette.
void configureCLIThemeWithStyle(std::string_view mode, std::string_view style);
void configureCLITheme(std::string_view mode);
cliPalette setCLIThemeMode(std::string_view mode);
/// The new palette, or nothing (and no change) for an unknown style name.
std::optional<cliPalette> setCLIThemeStyle(std::string_view name);

/// The shared styles, rebuilt from cliTheme by refreshCLIStyles. Users copy them.
extern style::Style inputBoxStyle, approvalBannerStyle, todoPanelStyle, footerStyle,
    liveStatusStyle, completionSelStyle, panelStyle, scrollbarThumbStyle, scrollbarTrackStyle;
/// Reverse video only; not affected by theme switches.
extern style::Style selectionStyle;
/// The shared dialog box: a single-line border ("┌", "┐", "└", "┘", "─", "│") in the
/// accent colour. Dialogs set its width to the screen's and draw their text inside.
extern style::Style dialogPanelStyle;
/// text in dialogPanelStyle, the box width columns wide with its border (at least 3), so a
/// dialog as wide as the screen fits on it.
std::string renderDialogPanel(std::string_view text, int width);
void refreshCLIStyles();

/// Recolours a text area in place from the active palette.
void applyTextareaTheme(tui::TextArea& ta);

/// Start-up of the colour layer, called once from main (and again by tests after they
/// change the environment): colorEnabled, then cliTheme (dark, graphite), then
/// selectionStyle, then the shared styles.
void InitTheme();

}  // namespace tarnwick::cli
