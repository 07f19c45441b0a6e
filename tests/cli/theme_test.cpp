/*
 * Tests colour detection, true-colour escapes, the choice of palette and style, and the theming of
 * a text area. Environment variables are set per case through EnvOverride: cleanEnv clears every
 * colour variable and sets a 256-colour TERM, and a second override adds the case's own values.
 * Detection runs against a real pseudo-terminal from openpty and a pipe, and standard output is
 * redirected with dup2 and then put back. Theme state such as cliTheme, colorEnabled and
 * terminalBackgroundProbe is global, so tests that read it call InitTheme or save what they
 * replace.
 */
#include "cli/render/theme.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/env_override.h"

namespace tarnwick::cli {
namespace {

using testsupport::EnvOverride;
using Vars = std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>>;

// Every colour variable unset, then the case's own.
EnvOverride cleanEnv() {
  // TERM is set rather than unset, so detection starts from a terminal type that is not dumb.
  return EnvOverride({{"NO_COLOR", std::nullopt},
                      {"TERM", "xterm-256color"},
                      {"COLORTERM", std::nullopt},
                      {"TERM_PROGRAM", std::nullopt},
                      {"COLORFGBG", std::nullopt},
                      {"TARNWICK_THEME", std::nullopt},
                      {"TARNWICK_THEME_STYLE", std::nullopt}});
}

// Closes the descriptor it holds when destroyed, so pty and pipe ends are closed even when an
// ASSERT returns early.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// In these cases, a terminal gets colour unless NO_COLOR is set to a non-empty value or TERM is
// exactly "dumb". The TERM check is case-sensitive, so "DUMB" keeps colour. A pipe end never gets
// colour.
TEST(Theme, ColourSwitchFollowsTheEnvironmentAndTheTerminal) {
  Fd master, slave;
  ASSERT_EQ(::openpty(&master.fd, &slave.fd, nullptr, nullptr, nullptr), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};
  const struct {
    const char* name;
    std::optional<std::string_view> noColor, term;
    bool onTerminal;
  } cases[] = {
      {"plain terminal", std::nullopt, "xterm", true},
      {"NO_COLOR", "1", "xterm", false},
      {"empty NO_COLOR", "", "xterm", true},
      {"dumb", std::nullopt, "dumb", false},
      {"DUMB in capitals", std::nullopt, "DUMB", true},
  };
  for (const auto& c : cases) {
    auto env = cleanEnv();
    // Made after cleanEnv so the case's values win; nullopt unsets the variable.
    EnvOverride local({{"NO_COLOR", c.noColor}, {"TERM", c.term}});
    EXPECT_EQ(detectColorFor(slave.fd), c.onTerminal) << c.name;
    EXPECT_FALSE(detectColorFor(writeEnd.fd)) << c.name;
  }
}

// Standard output itself on a pseudo-terminal, then on a pipe.
TEST(Theme, DetectColorLooksAtStandardOutput) {
  auto env = cleanEnv();
  Fd master, slave, saved{::dup(STDOUT_FILENO)};
  ASSERT_EQ(::openpty(&master.fd, &slave.fd, nullptr, nullptr, nullptr), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};
  // Flushing first keeps buffered output from landing in the pty or the pipe.
  std::fflush(stdout);
  ::dup2(slave.fd, STDOUT_FILENO);
  const bool onTerminal = detectColor();
  ::dup2(writeEnd.fd, STDOUT_FILENO);
  const bool onPipe = detectColor();
  ::dup2(saved.fd, STDOUT_FILENO);
  EXPECT_TRUE(onTerminal);
  EXPECT_FALSE(onPipe);
}

// COLORTERM values are matched in any case, while TERM_PROGRAM names must match exactly, so a
// differently cased name falls back to 256 colours. fgSGR accepts six hex digits with or without
// '#'; for example, #d97757 gives 217;119;87. It uses the index for a short or non-hex string, or
// when true colour is off.
TEST(Theme, TrueColourAndEscapes) {
  const struct {
    const char* name;
    Vars vars;
    bool trueColor;
  } cases[] = {
      {"nothing", {}, false},
      {"COLORTERM TrueColor", {{"COLORTERM", "TrueColor"}}, true},
      {"COLORTERM 24BIT", {{"COLORTERM", "24BIT"}}, true},
      {"vscode", {{"TERM_PROGRAM", "vscode"}}, true},
      {"VSCode", {{"TERM_PROGRAM", "VSCode"}}, false},
      {"WezTerm", {{"TERM_PROGRAM", "WezTerm"}}, true},
  };
  for (const auto& c : cases) {
    auto env = cleanEnv();
    EnvOverride local(c.vars);
    EXPECT_EQ(supportsTrueColor(), c.trueColor) << c.name;
    const char* fg = c.trueColor ? "\x1b[38;2;217;119;87m" : "\x1b[38;5;173m";
    EXPECT_EQ(fgSGR("#d97757", 173), fg) << c.name;
    EXPECT_EQ(fgSGR("d97757", 173), fg) << c.name;
    EXPECT_EQ(fgSGR("#d9775", 173), "\x1b[38;5;173m") << c.name;
    EXPECT_EQ(fgSGR("#zz7757", 173), "\x1b[38;5;173m") << c.name;
    EXPECT_EQ(bgSGR("#14351d", 22), c.trueColor ? "\x1b[48;2;20;53;29m" : "\x1b[48;5;22m");
  }
}

// With colour on, each helper wraps its text in its SGR and a reset, and themeStyle uses the
// 256-colour index because cleanEnv leaves no true-colour hint. With colour off, all eight helpers
// return the text unchanged. refreshCLIStyles is called after the switch so panelStyle is rebuilt
// without escapes.
TEST(Theme, ColourFunctionsWithColourOnAndOff) {
  auto env = cleanEnv();
  InitTheme();
  colorEnabled = true;
  EXPECT_EQ(bold("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(accent("x"), "\x1b[38;5;173mx\x1b[0m");
  EXPECT_EQ(dim("x"), "\x1b[38;5;245mx\x1b[0m");
  EXPECT_EQ(themeStyle("#d97757", 173).GetForeground().Spec(), "173");
  colorEnabled = false;
  for (auto* f : {bold, italic, reverse, dim, accent, green, red, yellow}) EXPECT_EQ(f("x"), "x");
  EXPECT_EQ(themeStyle("#d97757", 173).Sequence(), "");
  refreshCLIStyles();
  // Borders are still drawn, without colour.
  const std::string box = panelStyle.Render("hi");
  EXPECT_NE(box.find("─"), std::string::npos);
  EXPECT_EQ(box.find('\x1b'), std::string::npos);
}

// TARNWICK_THEME wins over the configured mode and is matched in any case. A style name such as
// "aurora" there picks that style and its mode, and an unknown word means dark. "auto" or an empty
// mode reads the last field of COLORFGBG: 0 means dark, 7 or 15 light, and a non-number dark. A
// style is kept only if it exists and fits the mode; otherwise the mode's default, graphite or
// sandstone, is used.
TEST(Theme, ModeAndStyleSelection) {
  const struct {
    const char* name;
    Vars vars;
    const char* mode;
    const char* style;
    const char* wantMode;
    const char* wantStyle;
  } cases[] = {
      {"COLORFGBG dark", {{"COLORFGBG", "15;0"}}, "auto", "", "dark", "graphite"},
      {"COLORFGBG light", {{"COLORFGBG", "0;15"}}, "auto", "", "light", "sandstone"},
      {"COLORFGBG three fields", {{"COLORFGBG", "0;default;7"}}, "", "", "light", "sandstone"},
      {"COLORFGBG not a number", {{"COLORFGBG", "0;x"}}, "auto", "", "dark", "graphite"},
      {"aurora over the configuration",
       {{"TARNWICK_THEME", "aurora"}},
       "light",
       "linen",
       "dark",
       "aurora"},
      {"a light style does not fit dark",
       {{"TARNWICK_THEME", "aurora"}, {"TARNWICK_THEME_STYLE", "porcelain"}},
       "light",
       "",
       "dark",
       "graphite"},
      {"LIGHT in capitals", {{"TARNWICK_THEME", "LIGHT"}}, "dark", "", "light", "sandstone"},
      {"LIGHT with a light style",
       {{"TARNWICK_THEME", "LIGHT"}},
       "dark",
       "glacier",
       "light",
       "glacier"},
      {"unknown word is dark", {{"TARNWICK_THEME", "purple"}}, "light", "", "dark", "graphite"},
      {"unknown style", {}, "light", "nope", "light", "sandstone"},
  };
  for (const auto& c : cases) {
    auto env = cleanEnv();
    EnvOverride local(c.vars);
    InitTheme();
    configureCLIThemeWithStyle(c.mode, c.style);
    EXPECT_EQ(cliTheme.name, c.wantMode) << c.name;
    EXPECT_EQ(cliTheme.style, c.wantStyle) << c.name;
    EXPECT_EQ(cliTheme.accent, cliThemeStyleByName(c.wantStyle)->accent) << c.name;
    // The selection colour equals the accent in each case.
    EXPECT_EQ(cliTheme.selection, cliTheme.accent) << c.name;
  }
}

// A near-white probe answer makes "auto" light. withoutTerminalProbe disables the probe for its
// callback, so auto falls to dark there, and it restores the probe even when the callback throws,
// as the empty-mode check after it shows. The saved probe is put back by hand, after which
// queryTerminalBackground gives no value in this test.
TEST(Theme, ProbeDecidesAutoAndIsRestoredAfterAThrow) {
  auto env = cleanEnv();
  const BackgroundProbe saved = terminalBackgroundProbe;
  terminalBackgroundProbe = [] { return std::optional<terminalRGB>(terminalRGB{250, 250, 240}); };
  EXPECT_EQ(resolveCLIThemeMode("auto"), "light");
  EXPECT_THROW(withoutTerminalProbe([] {
                 EXPECT_EQ(resolveCLIThemeMode("auto"), "dark");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(resolveCLIThemeMode(""), "light");
  terminalBackgroundProbe = saved;
  EXPECT_FALSE(queryTerminalBackground().has_value());
}

// Switching to light mode moves the style to that mode's default. An unknown style returns no
// value and leaves the theme unchanged. A style name is trimmed and matched in any case, and it
// can switch the mode: " Midnight " gives dark.
TEST(Theme, SwitchingModeAndStyle) {
  auto env = cleanEnv();
  InitTheme();
  EXPECT_EQ(cliTheme.style, "graphite");
  EXPECT_EQ(setCLIThemeMode("light").style, "sandstone");
  EXPECT_EQ(cliTheme.faint, lightPalette().faint);
  EXPECT_FALSE(setCLIThemeStyle("nope").has_value());
  EXPECT_EQ(cliTheme.style, "sandstone");
  const auto p = setCLIThemeStyle(" Midnight ");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "dark");
  EXPECT_EQ(cliTheme.accent.hex, "#b18cff");
  EXPECT_EQ(cliThemeStyles().size(), 8u);
  EXPECT_EQ(darkPalette().diffAddBG, (cliColor{"#14351d", 22}));
}

// applyTextareaTheme replaces the colours but keeps the cursor shape set earlier. With colour off,
// the cursor colour is cleared rather than left at its last value.
TEST(Theme, TextAreaTakesThePalette) {
  auto env = cleanEnv();
  InitTheme();
  colorEnabled = true;
  tui::TextArea ta;
  auto styles = ta.Styles();
  styles.cursor.shape = tui::CursorShape::kBar;
  ta.SetStyles(styles);
  applyTextareaTheme(ta);
  EXPECT_EQ(ta.Styles().cursor.color.Spec(), "173");
  EXPECT_EQ(ta.Styles().cursor.shape, tui::CursorShape::kBar);
  EXPECT_EQ(ta.Styles().focused.prompt.GetForeground().Spec(), "245");
  EXPECT_EQ(ta.Styles().blurred.base.Sequence(), "");
  colorEnabled = false;
  applyTextareaTheme(ta);
  EXPECT_TRUE(ta.Styles().cursor.color.Empty());
}

}  // namespace
}  // namespace tarnwick::cli
