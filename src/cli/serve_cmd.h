// `tarnwick serve`: the session behind the local HTTP server, its event stream and web
// page, until interrupt or terminate.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::cli {

/// Runs the serve subcommand with the words after "serve"; the result is the exit status:
/// 0 after a stop by signal, 1 for a start-up or server failure, 2 for a flag error.
int runServe(const std::vector<std::string>& args);

}  // namespace tarnwick::cli
