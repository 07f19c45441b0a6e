/*
 * Builds the dark and light palettes and the table of eight accent styles, and picks a mode and
 * style from arguments, from TARNWICK_THEME and TARNWICK_THEME_STYLE, from a replaceable terminal
 * background probe and from COLORFGBG. The chosen palette is stored in the shared cliTheme, and
 * every path that changes it then calls refreshCLIStyles so the derived shared styles match. The
 * resolvers only ever pair a style with the palette whose name equals that style's mode, falling
 * back to that mode's default style. InitTheme must run first, since it sets colorEnabled and a
 * complete starting palette.
 */
#include "cli/render/theme.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/env.h"
#include "base/text.h"

namespace tarnwick::cli {

namespace {

// Reads the list by position, so it must hold twelve colours in the order assigned below. The
// palette's accent and selection are left for applyCLIThemeStyle to fill.
cliPalette makePalette(std::string name, std::string style, std::initializer_list<cliColor> c) {
  const cliColor* v = c.begin();
  cliPalette p;
  p.name = std::move(name);
  p.style = std::move(style);
  p.muted = v[0], p.faint = v[1], p.success = v[2], p.warn = v[3], p.err = v[4];
  p.danger = v[5], p.border = v[6], p.userBubbleBG = v[7], p.diffAddBG = v[8];
  p.diffDelBG = v[9], p.toolRead = v[10], p.toolProc = v[11];
  return p;
}

// Trims, then lower-cases one byte at a time. The unsigned char cast keeps bytes above 127 from
// reaching tolower as negative values. Example: " Light " becomes "light".
std::string lowerTrim(std::string_view s) {
  std::string out(base::TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

}  // namespace

const cliPalette& darkPalette() {
  // Built once, on the first call. Callers such as buildCLITheme copy it before changing anything.
  // The palette name doubles as the mode that style rows are compared with.
  static const cliPalette p = makePalette("dark", "graphite",
                                          {{"#c0c4cc", 251},
                                           {"#858b96", 245},
                                           {"#74b87a", 108},
                                           {"#d9a441", 179},
                                           {"#e0696a", 167},
                                           {"#e5484d", 167},
                                           {"#343945", 237},
                                           {"#222631", 235},
                                           {"#14351d", 22},
                                           {"#3a1619", 52},
                                           {"#56b6c2", 80},
                                           {"#c678dd", 176}});
  return p;
}

const cliPalette& lightPalette() {
  static const cliPalette p = makePalette("light", "sandstone",
                                          {{"#555049", 239},
                                           {"#82796f", 243},
                                           {"#5d9b66", 65},
                                           {"#b68120", 136},
                                           {"#b94b4d", 131},
                                           {"#e5484d", 167},
                                           {"#ded4c6", 252},
                                           {"#f5f0e8", 255},
                                           {"#e5f3e7", 254},
                                           {"#fae8e8", 255},
                                           {"#6f91d9", 68},
                                           {"#8a6bb8", 97}});
  return p;
}

std::span<const cliThemeStyle> cliThemeStyles() {
  // Row positions matter: defaultCLIThemeStyle takes index 0 (graphite) for dark and index 4
  // (sandstone) for light.
  static const cliThemeStyle rows[] = {
      {"graphite", "dark", {"#d97757", 173}, "warm clay accent"},
      {"ember", "dark", {"#f06d38", 209}, "hot orange accent"},
      {"aurora", "dark", {"#34c3a6", 79}, "cool teal accent"},
      {"midnight", "dark", {"#b18cff", 141}, "quiet violet accent"},
      {"sandstone", "light", {"#c2613f", 173}, "default warm light accent"},
      {"porcelain", "light", {"#7d63c8", 104}, "soft violet light accent"},
      {"linen", "light", {"#bd5d4d", 167}, "muted coral light accent"},
      {"glacier", "light", {"#357fa8", 74}, "cool blue light accent"},
  };
  return rows;
}

std::optional<terminalRGB> queryTerminalBackground() { return std::nullopt; }

// resolveCLIThemeMode consults this only for an empty or "auto" mode, and skips it when it holds
// no function.
BackgroundProbe terminalBackgroundProbe = queryTerminalBackground;

void withoutTerminalProbe(const std::function<void()>& fn) {
  // The destructor puts the saved probe back on normal return and during unwinding alike.
  struct Restore {
    BackgroundProbe saved;
    ~Restore() { terminalBackgroundProbe = std::move(saved); }
  } restore{terminalBackgroundProbe};
  // With a probe that never answers, an "auto" mode falls through to COLORFGBG alone.
  terminalBackgroundProbe = [] { return std::optional<terminalRGB>(); };
  fn();
}

// Exact match on the trimmed, lower-cased name over the table rows; returns a copy of the row.
std::optional<cliThemeStyle> cliThemeStyleByName(std::string_view name) {
  const std::string key = lowerTrim(name);
  for (const auto& row : cliThemeStyles()) {
    if (row.name == key) return row;
  }
  return std::nullopt;
}

const cliThemeStyle& defaultCLIThemeStyle(std::string_view mode) {
  // Compares without trimming or case folding, so "Light" or " light" gets graphite.
  return mode == "light" ? cliThemeStyles()[4] : cliThemeStyles()[0];
}

// Touches only style, accent and selection; the selection colour follows the accent.
void applyCLIThemeStyle(cliPalette& p, const cliThemeStyle& row) {
  p.style = row.name;
  p.accent = row.accent;
  p.selection = row.accent;
}

// Uses the text after the last ';'. It must parse completely as an integer, and 7 or 15 counts as
// light. Example: "0;15" gives 15, so light; "15;0" gives 0, so dark; "0;default" fails to parse,
// so dark. An unset variable also means dark.
bool colorFGBGLooksLight() {
  const auto v = base::env::Lookup("COLORFGBG");
  if (!v) return false;
  std::string_view last = *v;
  if (const size_t semi = last.rfind(';'); semi != std::string_view::npos) {
    last = last.substr(semi + 1);
  }
  int n = 0;
  const auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || ptr != last.data() + last.size() || last.empty()) return false;
  return n == 7 || n == 15;
}

// "light" is light and any other non-empty word except "auto" is dark, so "solarized" gives dark.
// Only an empty value or "auto" asks the probe first and then COLORFGBG.
std::string resolveCLIThemeMode(std::string_view mode) {
  const std::string m = lowerTrim(mode);
  if (m == "light") return "light";
  if (!m.empty() && m != "auto") return "dark";
  if (terminalBackgroundProbe) {
    if (const auto rgb = terminalBackgroundProbe()) return rgb->looksLight() ? "light" : "dark";
  }
  return colorFGBGLooksLight() ? "light" : "dark";
}

// Only the exact string "light" selects the light palette. A style from the other mode is replaced
// by that mode's default. Example: ("dark", "glacier") gives graphite, because glacier is a light
// row.
cliPalette buildCLITheme(std::string_view mode, std::string_view style) {
  cliPalette p = mode == "light" ? lightPalette() : darkPalette();
  const auto row = cliThemeStyleByName(style);
  applyCLIThemeStyle(p, row && row->mode == p.name ? *row : defaultCLIThemeStyle(p.name));
  return p;
}

// A first argument that names a style wins outright and fixes the mode: "ember" gives dark with
// ember. Otherwise it is resolved as a mode, and style is kept only if its row has that mode.
// Example: ("light", "aurora") gives sandstone.
cliPalette resolveCLIThemeWithStyle(std::string_view modeOrStyle, std::string_view style) {
  const std::string first = lowerTrim(modeOrStyle);
  if (const auto row = cliThemeStyleByName(first)) return buildCLITheme(row->mode, row->name);
  const std::string mode = resolveCLIThemeMode(first);
  const auto row = cliThemeStyleByName(style);
  const cliThemeStyle& chosen = row && row->mode == mode ? *row : defaultCLIThemeStyle(mode);
  return buildCLITheme(mode, chosen.name);
}

// A TARNWICK_THEME that names a style sets both mode and style; any other non-empty value replaces
// only the mode. TARNWICK_THEME_STYLE is applied last and wins. Example: ember with glacier
// resolves to mode dark and style glacier, and the mismatch yields graphite.
void configureCLIThemeWithStyle(std::string_view mode, std::string_view style) {
  std::string m(mode), s(style);
  const std::string theme(base::TrimSpace(base::env::Get("TARNWICK_THEME")));
  if (!theme.empty()) {
    if (const auto row = cliThemeStyleByName(theme)) {
      m = row->mode;
      s = row->name;
    } else {
      m = theme;
    }
  }
  const std::string themeStyle(base::TrimSpace(base::env::Get("TARNWICK_THEME_STYLE")));
  if (!themeStyle.empty()) s = themeStyle;
  cliTheme = resolveCLIThemeWithStyle(m, s);
  refreshCLIStyles();
}

void configureCLITheme(std::string_view mode) { configureCLIThemeWithStyle(mode, ""); }

// Keeps the current style when it belongs to the new mode. The probe is switched off, so "auto"
// here is decided by COLORFGBG alone. Returns a copy of the new palette.
cliPalette setCLIThemeMode(std::string_view mode) {
  withoutTerminalProbe([&] {
    cliTheme = resolveCLIThemeWithStyle(mode, cliTheme.style);
    refreshCLIStyles();
  });
  return cliTheme;
}

// An unknown name returns nothing and leaves cliTheme and the styles untouched. The environment
// variables are not consulted here.
std::optional<cliPalette> setCLIThemeStyle(std::string_view name) {
  const auto row = cliThemeStyleByName(name);
  if (!row) return std::nullopt;
  cliTheme = resolveCLIThemeWithStyle(row->mode, row->name);
  refreshCLIStyles();
  return cliTheme;
}

style::Style inputBoxStyle, approvalBannerStyle, todoPanelStyle, footerStyle, liveStatusStyle,
    completionSelStyle, panelStyle, scrollbarThumbStyle, scrollbarTrackStyle, selectionStyle;
style::Style dialogPanelStyle;

namespace {

// Rules above and below, one column of inner space on the left.
style::Style ruledStyle() {
  return style::Style().BorderStyle(style::NormalBorder(), true, false, true, false).PaddingLeft(1);
}

// A foreground-only style from a colour's hex and xterm pair.
style::Style themed(const cliColor& c) { return themeStyle(c.hex, c.xterm); }

}  // namespace

void refreshCLIStyles() {
  const cliPalette& t = cliTheme;
  inputBoxStyle = withThemeBorderFG(ruledStyle(), t.accent.hex, t.accent.xterm);
  approvalBannerStyle = withThemeFG(
      withThemeBorderFG(ruledStyle(), t.warn.hex, t.warn.xterm).Bold(), t.warn.hex, t.warn.xterm);
  todoPanelStyle = withThemeBorderFG(
      style::Style().BorderStyle(style::NormalBorder(), true, false, false, false).PaddingLeft(1),
      t.border.hex, t.border.xterm);
  footerStyle = themed(t.faint);
  liveStatusStyle = themed(t.faint);
  completionSelStyle = themed(t.accent).Bold();
  panelStyle = withThemeBorderFG(ruledStyle(), t.accent.hex, t.accent.xterm);
  scrollbarThumbStyle = themed(t.accent);
  scrollbarTrackStyle = themed(t.faint);
  dialogPanelStyle = withThemeBorderFG(style::Style().BorderStyle(style::NormalBorder()), t.accent.hex, t.accent.xterm);
}

std::string renderDialogPanel(std::string_view text, int width) {
  // The width is raised to at least 3, then the border width the style reports is subtracted, so
  // the whole box spans width columns. With one cell of border on each side, 80 leaves 78 for
  // text.
  return dialogPanelStyle.Width(std::max(width, 3) - dialogPanelStyle.BorderWidth()).Render(text);
}

// Works on a copy of the area's styles and installs it at the end. Focused and blurred both lose
// any base, text and cursor-line colouring, while their chrome uses the faint colour.
void applyTextareaTheme(tui::TextArea& ta) {
  tui::TextAreaStyles s = ta.Styles();
  const style::Style faint = themed(cliTheme.faint);
  for (tui::TextAreaStyle* st : {&s.focused, &s.blurred}) {
    st->base = st->text = st->cursorLine = style::Style();
    st->lineNumber = st->cursorLineNumber = st->endOfBuffer = st->placeholder = st->prompt = faint;
  }
  // Without colour the cursor gets a default Color, not the accent.
  s.cursor.color =
      colorEnabled ? themeLipColor(cliTheme.accent.hex, cliTheme.accent.xterm) : style::Color();
  ta.SetStyles(std::move(s));
}

// Sets dark with graphite directly, without reading the environment or the probe;
// configureCLIThemeWithStyle applies those afterwards.
void InitTheme() {
  colorEnabled = detectColor();
  cliTheme = darkPalette();
  applyCLIThemeStyle(cliTheme, cliThemeStyles()[0]);
  selectionStyle = style::Style().Reverse();
  refreshCLIStyles();
}

}  // namespace tarnwick::cli
