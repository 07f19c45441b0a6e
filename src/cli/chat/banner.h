// The approval banner's and the to-do panel's helpers that depend on no model state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::cli {

/// A tool's display name and the details line(s) under its call: an MCP tool shows its
/// own part of the name and its server (with the image-use line above for
/// understand_image in any case); any other tool its name and "built-in".
std::pair<std::string, std::string> approvalToolDetails(std::string_view tool);

/// subject cut to width − 28 columns (at least 16) with "…" when longer; escapes kept.
std::string truncateSubject(std::string_view subject, int width);

/// One step of the to-do list.
struct todoPanelTodo {
  std::string Content;
  std::string Status;  // "pending", "in_progress", "completed"; others count as pending
  std::string ActiveForm;
  int Level = 0;  // above 0: a sub-step
};

/// The steps in the JSON argument text of a to-do call ({"todos": [...]}); empty when
/// the text does not parse.
std::vector<todoPanelTodo> parseTodoArgs(std::string_view args);

/// The shown rows [start, end): all of up to 8 steps, else 8 with the first step in
/// progress preceded by up to 4 rows.
std::pair<int, int> todoPanelWindow(const std::vector<todoPanelTodo>& todos);

}  // namespace tarnwick::cli
