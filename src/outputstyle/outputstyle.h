// Output styles: instructions that change how the assistant communicates, appended to the
// base system prompt or replacing it. Three are built in; users add Markdown files to the
// output-styles folders of the convention directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::outputstyle {

struct OutputStyle {
  std::string Name;  // matched ignoring case
  std::string Description;
  std::string Body;        // trimmed; never empty for a loaded style
  bool KeepCoding = true;  // append to the base prompt (true) or replace it (false)
  bool Builtin = false;
  std::string Path;  // the file read; empty for built-ins

  bool operator==(const OutputStyle&) const = default;
};

/// The style folders in ascending priority: the home directory's output-styles folders,
/// then the working directory's (relative paths), each from ".claude" up to ".tarnwick".
std::vector<std::string> Dirs();
/// The built-ins overridden by the files of dirs (later folders win), sorted by name.
std::vector<OutputStyle> List(const std::vector<std::string>& dirs);
/// The style named name (trimmed, any case); none for "", "default" or no match.
std::optional<OutputStyle> Resolve(std::string_view name, const std::vector<std::string>& dirs);
/// The system prompt to use with style.
std::string Apply(std::string_view base, const OutputStyle& style);

/// The three built-in styles.
std::vector<OutputStyle> builtinStyles();
/// Whether value (trimmed, any case) is "0", "no", "off" or "false".
bool isFalse(std::string_view value);

}  // namespace tarnwick::outputstyle
