// Heading text for the manager dialogs: a name shown with its first letter capitalised.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

/// "MCP" for an empty text; otherwise the text with its first character (one code
/// point) in upper case and the rest unchanged. Used by the MCP manager's detail
/// heading and the skill manager's group labels.
std::string titleText(std::string_view text);

}  // namespace tarnwick::cli
