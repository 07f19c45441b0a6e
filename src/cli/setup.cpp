/*
 * Implements the setup subcommand. resolveSetupTargets picks the configuration and key-file paths.
 * An existing configuration file is refused without a terminal and confirmed with one. After that,
 * either the built-in defaults are written (no terminal) or the wizard runs. The wizard picks the
 * language, then providers and keys, then derives the default model. It saves the configuration
 * before it appends any key lines, so a failed save leaves the key file untouched.
 */
#include "cli/setup.h"

#include <sys/stat.h>

#include "base/text.h"
#include "cli/dispatch.h"
#include "cli/menu.h"
#include "cli/providers.h"
#include "cli/render/box.h"
#include "cli/render/style.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "i18n/format.h"
#include "i18n/language.h"

namespace tarnwick::cli {

namespace {

// Any successful stat counts, so a directory at the path also counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void printOut(std::string_view s) { writeOut(STDOUT_FILENO, s); }
void printErr(std::string_view s) { writeOut(STDERR_FILENO, s); }

// A green check followed by the localized "wrote" line for a path.
std::string wrote(std::string_view path) {
  return green("✓") + " " + i18n::Format(i18n::Active().WroteFileFmt, displayPath(path)) + "\n";
}

void banner() {
  const i18n::Messages& m = i18n::Active();
  printOut("\n" +
           boxed({accent("◆") + " " + i18n::Format(m.WelcomeTitleFmt, bold("tarnwick")), "",
                  dim(m.NoConfigYet)}) +
           "\n");
}

// The first chosen provider becomes the default model, unless the previous default names
// one of the chosen providers.
std::string defaultModelFor(const std::vector<config::ProviderEntry>& chosen,
                            const std::string& previous) {
  for (const auto& e : chosen) {
    if (e.Name == previous) return previous;
  }
  return chosen.front().Name;
}

}  // namespace

std::pair<std::string, std::string> resolveSetupTargets(const std::vector<std::string>& args) {
  std::string cfg = defaultConfigTarget();
  // Each argument overwrites the last, so "x.toml -l" gives "tarnwick.toml", and "-l x.toml" gives
  // "x.toml".
  for (const std::string& a : args) cfg = (a == "-l" || a == "--local") ? "tarnwick.toml" : a;
  return {cfg, defaultEnvTarget()};
}

bool confirmReconfigureExistingConfig(const std::string& path, LineReader& in, int out) {
  std::string a =
      ask(in, out, i18n::Format(i18n::Active().ConfirmReconfigureFmt, path), "y/N");
  // Trimmed, so " y " agrees; an empty answer or any other text keeps the file.
  a = std::string(base::TrimSpace(a));
  return a == "y" || a == "Y";
}

int writeDefaultConfig(const std::string& path) {
  const i18n::Messages& m = i18n::Active();
  config::Config cfg = config::Default();
  cfg.Codegraph.Enabled = false;
  if (auto st = config::SaveTo(cfg, path); !st) {
    printErr(std::string(m.WriteConfigErr) + " " + st.error().message() + "\n");
    return 1;
  }
  printOut(i18n::Format(m.WroteFileFmt, displayPath(path)) + "\n" + std::string(m.NextHint) + "\n");
  return 0;
}

std::expected<std::string, base::Error> selectLanguage() {
  const std::string detected = i18n::DetectLanguage();
  std::vector<std::pair<std::string, menuItem>> rows = {{"en", {"English", ""}},
                                                         {"zh", {"中文 (简体)", ""}}};
  // When Chinese is detected it is listed first; the picked index still maps back through the
  // swapped rows to the right code.
  if (detected == "zh") std::swap(rows[0], rows[1]);
  auto picked = selectOne("Language · 语言", {rows[0].second, rows[1].second});
  if (!picked) return std::unexpected(picked.error());
  return rows[*picked].first;
}

int interactiveSetup(const std::string& configPath, const std::string& envPath) {
  const bool existed = exists(configPath);
  config::Config cfg = config::LoadForEdit(configPath);
  const std::string previous = cfg.DefaultModel;
  // Only a new file gets the code graph turned off; an existing file keeps its setting.
  if (!existed) cfg.Codegraph.Enabled = false;

  auto lang = selectLanguage();
  if (!lang) {
    printErr("\nsetup cancelled.\n");
    return 1;
  }
  cfg.Language = *lang;
  // Switches the active messages, so m and everything printed afterwards use the chosen language.
  i18n::DetectLanguage(*lang);
  const i18n::Messages& m = i18n::Active();
  banner();

  // No provider at all leaves nothing to make the default model: the same as cancelling.
  auto chosen = selectEnabledProviders(cfg.Providers);
  if (!chosen || chosen->empty()) {
    printErr("\n" + std::string(m.SetupCancelled) + "\n");
    return 1;
  }
  // Keys are only collected here; the returned lines are written after the configuration is saved.
  auto lines = configureKeys(*chosen, stdinReader(), STDOUT_FILENO, envPath);
  // Computed before chosen is moved into cfg.Providers.
  cfg.DefaultModel = defaultModelFor(*chosen, previous);
  cfg.Providers = std::move(*chosen);

  if (auto st = config::SaveTo(cfg, configPath); !st) {
    printErr(std::string(m.WriteConfigErr) + " " + st.error().message() + "\n");
    return 1;
  }
  printOut("\n" + wrote(configPath));
  if (!lines.empty()) {
    // The warning is printed, but the lines are still appended to envPath.
    if (config::UserCredentialsPath().empty()) printErr(std::string(m.EnvFallbackWarning) + "\n");
    if (auto st = appendEnv(envPath, lines); !st) {
      printErr(std::string(m.WriteEnvErr) + " " + st.error().message() + "\n");
      return 1;
    }
    printOut(wrote(envPath));
  }
  printOut("\n" + accent("◆") + " " + std::string(m.SetupComplete) + "\n");
  return 0;
}

int setupConfig(const std::vector<std::string>& args) {
  const i18n::Messages& m = i18n::Active();
  auto [cfgPath, envPath] = resolveSetupTargets(args);
  if (exists(cfgPath)) {
    if (!isInteractive()) {
      printErr(i18n::Format(m.NotOverwritingFmt, cfgPath) + "\n");
      return 1;
    }
    // Declining keeps the file and still exits 0.
    if (!confirmReconfigureExistingConfig(cfgPath, stdinReader(), STDOUT_FILENO)) {
      printOut(std::string(m.KeepingExisting) + "\n");
      return 0;
    }
  }
  // Without a terminal the defaults are written, reached only when no file exists or this is
  // otherwise unreachable after the refusal above.
  if (!isInteractive()) return writeDefaultConfig(cfgPath);
  if (int st = interactiveSetup(cfgPath, envPath); st != 0) return st;
  printOut(i18n::Format(i18n::Active().TryHintFmt, bold("tarnwick chat")) + "\n");
  return 0;
}

}  // namespace tarnwick::cli
