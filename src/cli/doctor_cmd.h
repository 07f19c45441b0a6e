// `tarnwick doctor`: the local diagnostic report as aligned text, or as JSON with --json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

/// args are the words after "doctor". 0 on success, 2 for a flag error, 1 when the JSON
/// form cannot be written (the bare message on standard error).
int doctorCommand(const std::vector<std::string>& args, std::string_view version);

}  // namespace tarnwick::cli
