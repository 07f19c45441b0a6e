// The /theme command: switching the palette while the chat runs, saving the choice in the
// user configuration, the listing and the argument completion.
#include <algorithm>
#include <cctype>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "fmt/format.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

namespace {

// Lowercases byte by byte, casting through unsigned char so that bytes above 127 are valid input
// to std::tolower; "/theme Dark" and "/theme dark" then pick the same thing.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The three arguments that choose a light or dark mode rather than a named style; callers pass the
// already lowercased argument.
bool isThemeMode(std::string_view s) { return s == "auto" || s == "dark" || s == "light"; }

}  // namespace

// A bare "/theme" only lists the modes and styles. Otherwise args[1], lowercased, is tried as a
// mode first and then as a style name, and any further arguments are ignored. An unknown name
// shows an error and the listing and changes nothing.
void chatTUI::runThemeSubcommand(std::string_view line) {
  const auto& msgs = i18n::Active();
  const std::vector<std::string> args = tokenizeArgs(line);
  if (args.size() < 2) {
    notice(std::string(msgs.ThemeHeader) + "\n" + describeCLIThemes() + "\n" + std::string(msgs.ThemeHint));
    return;
  }
  const std::string choice = lowerASCII(args[1]);
  if (isThemeMode(choice)) {
    setCLIThemeMode(choice);
  } else if (!setCLIThemeStyle(choice)) {
    notice(i18n::Format(msgs.ThemeUnknownFmt, choice) + "\n" + describeCLIThemes());
    return;
  }
  // Runs after the switch so that it reads the new cliTheme. Saving comes last and only logs a
  // failure, so the switch stays in effect for this session even when it cannot be saved.
  refreshRuntimeTheme();
  notice(i18n::Format(msgs.ThemeChangedFmt, cliTheme.name, cliTheme.style));
  persistTheme(choice);
}

void chatTUI::refreshRuntimeTheme() {
  // The spinner and the input area are styled from the theme here rather than on each frame, so
  // they keep the old colours until this runs.
  spinner.SetStyle(themeStyle(cliTheme.accent.hex, cliTheme.accent.xterm));
  applyTextareaTheme(input);
}

// Does nothing when there is no user config path. Both fields are written: a mode choice keeps the
// current style, and a style choice keeps the current theme name. A failed save is only logged.
void chatTUI::persistTheme(std::string_view choice) {
  const std::string path = config::UserConfigPath();
  if (path.empty()) return;
  config::Config cfg = config::LoadForEdit(path);
  if (isThemeMode(choice)) {
    cfg.UI.Theme = std::string(choice);
    cfg.UI.ThemeStyle = cliTheme.style;
  } else {
    cfg.UI.Theme = cliTheme.name;
    cfg.UI.ThemeStyle = std::string(choice);
  }
  if (auto saved = config::SaveTo(cfg, path); !saved) {
    base::log::Warn("theme: failed to persist", {{"path", path}, base::log::Err(saved.error())});
  }
}

std::string chatTUI::describeCLIThemes() const {
  std::string out = dim("modes:") + "  auto · light · dark";
  for (const cliThemeStyle& row : cliThemeStyles()) {
    // The style in use is marked with an accent "› "; the other rows get two blanks so that the
    // names stay aligned at 10 columns.
    const std::string marker = row.name == cliTheme.style ? accent("› ") : "  ";
    out += fmt::format("\n{}{:<10} {}  {}", marker, row.name, dim(row.mode), dim(row.description));
  }
  return out;
}

// Returns the items, the column where the argument starts, and whether the line is a /theme
// argument line. For "/theme da", firstBlank is 6, argStart is 7 and the only field before it is
// "/theme", so "dark" and any style starting with "da" are offered.
std::tuple<std::vector<control::SlashItem>, int, bool> chatTUI::themeArgItems(std::string_view line) const {
  const size_t firstBlank = line.find_first_of(" \t");
  if (firstBlank == std::string_view::npos || line.substr(0, firstBlank) != "/theme") return {{}, 0, false};
  const size_t argStart = line.find_last_of(" \t") + 1;
  const int pos = static_cast<int>(argStart);
  // A second argument is already being typed, as in "/theme dark x", which has two fields before
  // argStart. The line still counts as /theme, but nothing is offered.
  if (base::Fields(line.substr(0, argStart)).size() > 1) return {{}, pos, true};
  const std::string prefix = lowerASCII(line.substr(argStart));
  std::vector<control::SlashItem> items;
  auto offer = [&](const std::string& label, std::string hint) {
    if (label.starts_with(prefix)) items.push_back({label, label, std::move(hint), false});
  };
  offer("auto", "mode · detect terminal background");
  offer("light", "mode · force light shell");
  offer("dark", "mode · force dark shell");
  for (const cliThemeStyle& row : cliThemeStyles()) {
    // The current style is hinted as current rather than by its mode and description.
    offer(row.name, row.name == cliTheme.style ? std::string(i18n::Active().ArgThemeCurrent)
                                               : row.mode + " · " + row.description);
  }
  return {std::move(items), pos, true};
}

}  // namespace tarnwick::cli
