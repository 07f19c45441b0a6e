// `tarnwick config`: shows or sets settings from the command line. Its one setting word is
// auto-plan, the automatic plan mode, in the user's config.toml or (--local) in the
// project's tarnwick.toml.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/chat/modes.h"

namespace tarnwick::cli {

/// The arguments after "config"; the exit status.
int configCommand(const std::vector<std::string>& args);
/// The arguments after "auto-plan"; the exit status.
int configAutoPlanCommand(const std::vector<std::string>& args);

/// "Usage:\n  tarnwick config auto-plan [--local] [off|on]\n" on standard output.
void configUsage();

}  // namespace tarnwick::cli
