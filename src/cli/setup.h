// First-run configuration: the setup subcommand with its targets and the guard for an
// existing file, the defaults written without a terminal, and the interactive wizard
// (language, providers and their models, API keys). Keys go to the key file, never to
// the TOML file.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/keys.h"

namespace tarnwick::cli {

/// (configuration path, key-file path): each argument replaces the configuration path,
/// "-l" and "--local" standing for ./tarnwick.toml; the last one wins.
std::pair<std::string, std::string> resolveSetupTargets(const std::vector<std::string>& args);

/// The setup subcommand; args are the words after "setup". 0 or 1.
int setupConfig(const std::vector<std::string>& args);

/// Asks whether to overwrite the existing file at path; only "y" or "Y" agrees.
bool confirmReconfigureExistingConfig(const std::string& path, LineReader& in, int out);

/// The built-in defaults with the code graph off, written to path; 0 or 1.
int writeDefaultConfig(const std::string& path);

/// The wizard; 0 when everything was written, 1 when cancelled or a write failed.
int interactiveSetup(const std::string& configPath, const std::string& envPath);

/// The language menu; "en" or "zh", or the menu's error.
std::expected<std::string, base::Error> selectLanguage();

}  // namespace tarnwick::cli
