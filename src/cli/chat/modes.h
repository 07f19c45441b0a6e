// The working-mode texts the chat shares with the command line.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

/// How a stored auto_plan value is shown: "on" for "on" or "ask", else "off".
std::string cliAutoPlanMode(std::string_view value);

/// The mode pill's label from plan mode, a running goal, the approval mode ("ask",
/// "auto", "yolo") and whether the desktop shortcut layout is on.
std::string modeTag(bool plan, bool goal, std::string_view approval, bool desktop);

/// Announced each time the approval mode becomes "yolo".
inline constexpr std::string_view kYoloOnNotice =
    "YOLO on — approval-gated tool calls run without asking (Ctrl+Y switches back)";

}  // namespace tarnwick::cli
