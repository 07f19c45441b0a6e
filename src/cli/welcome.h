// tarnwick without arguments: the wizard and then the chat for a first run in a terminal,
// the missing-key prompt and then the chat for a configured user in a terminal, and the
// static welcome screen for everybody else.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tarnwick::cli {

/// Runs the no-argument path; startChat is the hand-over to the chat. The exit status.
int welcome(std::string_view version, const std::function<int()>& startChat);

/// Whether a configured user in a terminal is asked for missing keys before the chat: a
/// source path, a configuration that loaded, and a terminal on both ends.
bool welcomeShouldPromptMissingKeys(std::string_view sourcePath, const base::Error& loadErr);

/// The static screen as one text.
std::string welcomeScreen(std::string_view version, std::string_view sourcePath,
                          const base::Error& loadErr, const config::Config& cfg);

}  // namespace tarnwick::cli
