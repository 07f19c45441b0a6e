// `tarnwick codegraph`: installs the outside code-intelligence program explicitly, or shows
// the settings, the install folder and the launcher it resolves to. Errors are written as
// the bare message, without the "error:" prefix.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "codegraph/install.h"

namespace tarnwick::cli {

/// args are the words after "codegraph"; only the first is examined.
int codegraphCommand(const std::vector<std::string>& args);
/// The six status lines; 1 when the configuration does not load.
int codegraphStatus(std::ostream& out, std::ostream& err);
/// Installs from source (the build's settings by default), progress lines on out, then
/// "codegraph ready: <path>"; 1 with the bare error on err.
int codegraphInstall(std::ostream& out, std::ostream& err,
                     const codegraph::InstallSource& source = codegraph::DefaultSource());
void codegraphUsage(std::ostream& out);

}  // namespace tarnwick::cli
