// Custom slash commands: Markdown prompt templates in command folders. The user types
// "/name args" and the template's placeholders are filled in; the model expands the same
// templates (and the skills) through the read-only slash_command tool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/tool.h"

namespace tarnwick::command {

/// One custom command. Name is the file's path relative to its command folder with "/"
/// turned into ":" and a final lower-case ".md" removed ("git/commit.md" is git:commit).
struct Command {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::string Body;    // after the front matter, trimmed
  std::string Source;  // the file read

  /// The body with $$, $ARGUMENTS and $N (1-based) filled from args.
  std::string Render(const std::vector<std::string>& args) const;

  bool operator==(const Command&) const = default;
};

/// What Load found: every command read, and a summary of the files it could not read.
struct Loaded {
  std::vector<Command> Commands;  // by name in byte order
  base::Error Err;                // "command load: ..." or empty
};

/// The project's command folders and how far their files may reach.
struct ProjectDirs {
  std::vector<std::string> Dirs;  // in ascending priority
  std::string Root;               // the project directory, whose tree bounds their files
  bool Trusted = false;           // the project's files may lead anywhere
};

/// Reads the command folders in ascending priority, then the project's: a later folder's
/// command replaces an earlier one of the same name. A project that is not trusted is
/// confined as its instruction documents are: a file or folder found through one of its
/// folders is read only when its real path (links resolved) lies inside the project tree.
Loaded Load(const std::vector<std::string>& dirs, const ProjectDirs& project = {});

/// One entry of the slash_command tool.
struct SlashEntry {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::function<std::string(const std::vector<std::string>& args)> Render;
};

/// The read-only slash_command tool over entries; a later entry replaces an earlier one of
/// the same name.
std::shared_ptr<tool::Tool> NewSlashCommandTool(std::vector<SlashEntry> entries);

}  // namespace tarnwick::command
