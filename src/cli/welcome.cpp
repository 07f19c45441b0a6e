/*
 * Handles the no-argument start. It reads the configuration for "." once and falls back to the
 * defaults when loading fails, keeping the error for display. It then takes one of three paths:
 * the wizard for a terminal with no configuration source, the missing-key prompt and chat for a
 * terminal with a configuration that loaded, or the static screen for everyone else. The screen is
 * built from a header box, a configuration status line, one line per provider and numbered next
 * steps.
 */
#include "cli/welcome.h"

#include "base/env.h"
#include "base/text.h"
#include "cli/dispatch.h"
#include "cli/keys.h"
#include "cli/render/box.h"
#include "cli/render/style.h"
#include "cli/setup.h"
#include "config/load.h"
#include "config/paths.h"
#include "i18n/format.h"
#include "i18n/language.h"

namespace tarnwick::cli {

namespace {

// A key counts only when the provider names an environment variable and that variable is set to a
// non-empty value.
bool keyPresent(const config::ProviderEntry& e) {
  return !e.APIKeyEnv.empty() && !base::env::Get(e.APIKeyEnv).empty();
}

std::string configStatus(std::string_view source, const base::Error& err) {
  const i18n::Messages& m = i18n::Active();
  // No source reads as not found, a load error shows in yellow with the source, and otherwise the
  // source path is shown.
  if (source.empty()) return dim(m.ConfigNotFound);
  if (err) return yellow(i18n::Format(m.ConfigErrorFmt, source, err));
  return std::string(source);
}

std::string providerLines(const config::Config& cfg) {
  const i18n::Messages& m = i18n::Active();
  std::string s;
  for (size_t i = 0; i < cfg.Providers.size(); ++i) {
    const config::ProviderEntry& e = cfg.Providers[i];
    const bool ready = keyPresent(e);
    // The label appears only on the first row; later rows get the same padding so the names line
    // up, with green for a key present and yellow for a missing one.
    s += "  " + padRight(i == 0 ? m.ModelsLabel : "", 8) + " " +
         (ready ? green("●") : yellow("●")) + " " + padRight(e.Name, 16) +
         (ready ? green(m.Ready) : dim(m.NoKey)) + "\n";
  }
  return s;
}

std::string steps(std::string_view source, const config::Config& cfg) {
  const i18n::Messages& m = i18n::Active();
  std::vector<std::pair<std::string, std::string>> rows;
  // The steps are numbered from the rows actually added: with no source and no key there are four,
  // and with a key configured "tarnwick chat" becomes step 1.
  if (source.empty()) rows.push_back({"tarnwick setup", std::string(m.StepScaffold)});
  bool anyKey = false;
  for (const auto& e : cfg.Providers) anyKey = anyKey || keyPresent(e);
  if (!anyKey) rows.push_back({std::string(m.StepSetKey), std::string(m.StepSetKeyHint)});
  rows.push_back({"tarnwick chat", std::string(m.StepChatDesc)});
  rows.push_back({"tarnwick run \"task\"", std::string(m.StepRunDesc)});
  std::string s;
  for (size_t i = 0; i < rows.size(); ++i) {
    s += "    " + accent(std::to_string(i + 1)) + "  " + padRight(rows[i].first, 16) + " " +
         dim(rows[i].second) + "\n";
  }
  return s;
}

// The first run in a terminal: the wizard, then the chat when the default model can run.
int firstRun(const std::function<int()>& startChat) {
  if (int st = interactiveSetup(defaultConfigTarget(), defaultEnvTarget()); st != 0) return st;
  // Reloaded after the wizard; a failed load or a default model that fails Validate prints the key
  // hint and exits 0 without starting the chat.
  auto cfg = config::LoadForRoot(".");
  if (!cfg || !cfg->Validate(cfg->DefaultModel)) {
    writeOut(STDOUT_FILENO, "\n" + std::string(i18n::Active().SetKeyHint) + "\n");
    return 0;
  }
  // The saved language is re-applied before the chat message is printed.
  if (!cfg->Language.empty()) i18n::DetectLanguage(cfg->Language);
  writeOut(STDOUT_FILENO,
           "\n" + i18n::Format(i18n::Active().StartingChatFmt, bold("tarnwick chat")) + "\n\n");
  return startChat();
}

}  // namespace

bool welcomeShouldPromptMissingKeys(std::string_view sourcePath, const base::Error& loadErr) {
  // Trimmed, so a source path of only spaces counts as no source.
  return !base::TrimSpace(sourcePath).empty() && !loadErr && isInteractive();
}

std::string welcomeScreen(std::string_view version, std::string_view sourcePath,
                          const base::Error& loadErr, const config::Config& cfg) {
  const i18n::Messages& m = i18n::Active();
  std::string s = boxed({accent("◆") + " " + bold("tarnwick") + "  " + dim(version),
                         dim(m.Subtitle)});
  s += "\n  " + padRight(m.ConfigLabel, 8) + " " + configStatus(sourcePath, loadErr) + "\n";
  s += providerLines(cfg);
  s += "\n  " + accent("▌") + " " + bold(m.GetStarted) + "\n";
  s += steps(sourcePath, cfg);
  s += "\n  " + dim(m.HelpFooter) + "\n";
  return s;
}

int welcome(std::string_view version, const std::function<int()>& startChat) {
  const std::string source = config::SourcePathForRoot(".");
  base::Error loadErr;
  config::Config cfg;
  if (auto loaded = config::LoadForRoot(".")) {
    cfg = std::move(*loaded);
  } else {
    loadErr = loaded.error();
    cfg = config::Default();
  }
  // The wizard needs both no source and a terminal; with no terminal the static screen is shown
  // instead.
  if (source.empty() && isInteractive()) return firstRun(startChat);
  if (welcomeShouldPromptMissingKeys(source, loadErr)) {
    // A failed prompt returns its status without starting the chat.
    if (int st = promptMissingKeys(cfg); st != 0) return st;
    return startChat();
  }
  writeOut(STDOUT_FILENO, welcomeScreen(version, source, loadErr, cfg));
  return 0;
}

}  // namespace tarnwick::cli
