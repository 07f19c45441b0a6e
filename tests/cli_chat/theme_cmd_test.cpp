// The /theme command against a user configuration in a temporary directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "config/load.h"
#include "config/paths.h"
#include "style/width.h"
#include "support/env_override.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace tarnwick::cli {
namespace {

using testsupport::EnvOverride;
using testsupport::LogCapture;
using tarnwick::testing::TempTree;

// A user configuration directory of its own, no theme variables, colour off, the terminal
// never asked: the palette starts at dark / graphite.
class ThemeCommand : public ::testing::Test {
 protected:
  // The probe always answers with a white background, so the auto test can show that /theme auto
  // ignores it when COLORFGBG is unset; colour is turned off before the styles are refreshed, so
  // the transcript holds plain text.
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    terminalBackgroundProbe = [] { return std::optional<terminalRGB>(terminalRGB{255, 255, 255}); };
    refreshCLIStyles();
  }
  // cliTheme and the probe are globals, so the real probe is put back and the theme reset before
  // the next test starts.
  void TearDown() override {
    terminalBackgroundProbe = queryTerminalBackground;
    InitTheme();
  }
  // Reads the file back from disk through LoadForEdit rather than trusting the in-memory palette;
  // the path lies inside tmp because XDG_CONFIG_HOME points there.
  std::pair<std::string, std::string> saved() const {
    const config::Config cfg = config::LoadForEdit(config::UserConfigPath());
    return {cfg.UI.Theme, cfg.UI.ThemeStyle};
  }
  // Gives an empty string on an empty transcript; styling is stripped so the comparisons see plain
  // text.
  std::string lastNotice(const chatTUI& m) const {
    return m.transcript.empty() ? std::string() : style::Strip(m.transcript.back());
  }

  // tmp must be declared before env: members are built in declaration order, and env's initializer
  // calls tmp.root().
  TempTree tmp;
  EnvOverride env{{{"XDG_CONFIG_HOME", tmp.root()},
                   {"HOME", tmp.root()},
                   {"COLORFGBG", std::nullopt},
                   {"TARNWICK_THEME", std::nullopt},
                   {"TARNWICK_THEME_STYLE", std::nullopt}}};
};

TEST_F(ThemeCommand, SwitchesAndSavesModeAndStyle) {
  struct Step {
    const char* line;
    const char* palette;  // name / style after the step
    const char* theme;    // ui.theme and ui.theme_style saved
    const char* style;
  };
  // The steps run in order on one model, so each starts from the palette the step before it left.
  // Matching ignores case ("LIGHT"), and words after the first are dropped. A bare mode picks that
  // mode's default style (light gives sandstone, dark gives graphite), and a style brings its own
  // mode (glacier is light).
  const std::vector<Step> steps = {
      {"/theme ember", "dark / ember", "dark", "ember"},
      {"/theme LIGHT", "light / sandstone", "light", "sandstone"},
      {"/theme glacier extra words", "light / glacier", "light", "glacier"},
      {"/theme dark", "dark / graphite", "dark", "graphite"},
  };
  chatTUI m;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    m.runThemeSubcommand(s.line);
    EXPECT_EQ(cliTheme.name + " / " + cliTheme.style, s.palette);
    EXPECT_EQ(lastNotice(m), std::string("  · theme switched to ") + s.palette);
    EXPECT_EQ(saved(), (std::pair<std::string, std::string>{s.theme, s.style}));
  }
}

TEST_F(ThemeCommand, AutoFollowsColorFGBGAloneAndSavesAuto) {
  chatTUI m;
  {
    // Only inside this block does COLORFGBG hold "0;15", which gives light. When the block ends
    // the variable is unset again for the second /theme auto.
    EnvOverride light{{{"COLORFGBG", "0;15"}}};
    m.runThemeSubcommand("/theme auto");
    EXPECT_EQ(cliTheme.name, "light");
    // The saved theme is "auto" rather than the detected mode, while the style saved is the one
    // that mode resolved to.
    EXPECT_EQ(saved(), (std::pair<std::string, std::string>{"auto", "sandstone"}));
  }
  // The probe reports a white background, yet without COLORFGBG the mode is dark.
  m.runThemeSubcommand("/theme auto");
  EXPECT_EQ(cliTheme.name + " / " + cliTheme.style, "dark / graphite");
  EXPECT_EQ(saved(), (std::pair<std::string, std::string>{"auto", "graphite"}));
}

TEST_F(ThemeCommand, ListingMarksTheCurrentStyle) {
  chatTUI m;
  m.runThemeSubcommand("/theme aurora");
  // With no argument the command lists the palettes, and the › marker sits on aurora, the style
  // chosen just before.
  m.runThemeSubcommand("/theme");
  EXPECT_EQ(lastNotice(m),
            "  · themes:\n"
            "modes:  auto · light · dark\n"
            "  graphite   dark  warm clay accent\n"
            "  ember      dark  hot orange accent\n"
            "› aurora     dark  cool teal accent\n"
            "  midnight   dark  quiet violet accent\n"
            "  sandstone  light  default warm light accent\n"
            "  porcelain  light  soft violet light accent\n"
            "  linen      light  muted coral light accent\n"
            "  glacier    light  cool blue light accent\n"
            "switch with /theme <auto|light|dark|style>");
}

TEST_F(ThemeCommand, UnknownNameChangesNothing) {
  chatTUI m;
  m.runThemeSubcommand("/theme ember");
  const std::string before = TempTree::read(config::UserConfigPath());
  // The quoted name holds a real tab; the notice must show it escaped as \t, so no control
  // character reaches the transcript.
  m.runThemeSubcommand("/theme \"sol\tar\"");
  EXPECT_EQ(cliTheme.name + " / " + cliTheme.style, "dark / ember");
  const std::string shown = lastNotice(m);
  EXPECT_EQ(shown.substr(0, shown.find('\n')), "  · unknown theme \"sol\\tar\"");
  EXPECT_NE(shown.find("› ember"), std::string::npos);
  // The config file stays byte for byte what it was after the ember switch.
  EXPECT_EQ(TempTree::read(config::UserConfigPath()), before);
}

TEST_F(ThemeCommand, UnsavableConfigurationKeepsTheSwitchAndWarns) {
  // The configuration file's place is taken by a directory, so no save can succeed.
  tmp.mkdir("tarnwick/config.toml");
  // Logs are captured before the command runs, so the warning written during the failed save is
  // recorded.
  LogCapture logs;
  chatTUI m;
  m.runThemeSubcommand("/theme midnight");
  EXPECT_EQ(cliTheme.name + " / " + cliTheme.style, "dark / midnight");
  EXPECT_EQ(lastNotice(m), "  · theme switched to dark / midnight");
  bool warned = false;
  // Every record with this message is checked, not only the first one.
  for (const auto& r : logs.Records()) {
    if (r.message != "theme: failed to persist") continue;
    warned = true;
    EXPECT_EQ(r.level, base::log::Level::kWarn);
    EXPECT_EQ(LogCapture::FieldOf(r, "path"), config::UserConfigPath());
    EXPECT_NE(LogCapture::FieldOf(r, "err").value_or(""), "");
  }
  EXPECT_TRUE(warned);
}

std::vector<std::string> labels(const std::vector<control::SlashItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Label);
  return out;
}

TEST_F(ThemeCommand, ArgumentCompletion) {
  struct Case {
    const char* line;
    std::vector<std::string> labels;
    int pos;
    bool isTheme;
  };
  // pos is the byte offset where the argument being completed starts. "/theme g" gives 7. Two
  // spaces in "/theme  li" give 8, and both the light mode and the linen style match. Once a word
  // and a separator follow, no items are offered and pos points at the second word (12). A tab
  // also separates, and matching ignores case. "/themes" and a bare "/theme" are not theme
  // arguments.
  const std::vector<Case> cases = {
      {"/theme g", {"graphite", "glacier"}, 7, true},
      {"/theme\tG", {"graphite", "glacier"}, 7, true},
      {"/theme  li", {"light", "linen"}, 8, true},
      {"/theme dark x", {}, 12, true},
      {"/theme dark ", {}, 12, true},
      {"/theme zz", {}, 7, true},
      {"/themes g", {}, 0, false},
      {"/model g", {}, 0, false},
      {"/theme", {}, 0, false},
  };
  chatTUI m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto [items, pos, isTheme] = m.themeArgItems(c.line);
    EXPECT_EQ(labels(items), c.labels);
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(isTheme, c.isTheme);
  }
  // Eleven items: three modes, then the eight styles in listing order. The current style is
  // described as "current" rather than by its accent.
  const auto [all, pos, isTheme] = m.themeArgItems("/theme ");
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0], (control::SlashItem{"auto", "auto", "mode · detect terminal background", false}));
  EXPECT_EQ(all[2], (control::SlashItem{"dark", "dark", "mode · force dark shell", false}));
  EXPECT_EQ(all[3], (control::SlashItem{"graphite", "graphite", "current", false}));
  EXPECT_EQ(all[4], (control::SlashItem{"ember", "ember", "dark · hot orange accent", false}));
}

}  // namespace
}  // namespace tarnwick::cli
