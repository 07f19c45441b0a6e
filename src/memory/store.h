// The saved-memory store: one Markdown file with front matter per durable fact, in a
// per-project directory under the user directory, and the MEMORY.md index that lists them
// one line each. Everything lives on disk; a Store is a plain value.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::memory {

inline constexpr std::string_view kTypeUser = "user";
inline constexpr std::string_view kTypeFeedback = "feedback";
inline constexpr std::string_view kTypeProject = "project";
inline constexpr std::string_view kTypeReference = "reference";

/// One saved memory. On saving, Name is the name given (made into the slug); when listed,
/// the slug as stored in the file.
struct Memory {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string Body;
  bool operator==(const Memory&) const = default;
};

/// What Save wrote: the memory file's path (set once the file is written, also when the
/// index could not be) and the failure.
struct SaveResult {
  std::string Path;
  base::Error Err;
};

/// The memories of one project. An empty Dir is an unavailable store (no user directory).
struct Store {
  std::string Dir;

  bool Available() const { return !Dir.empty(); }
  /// MEMORY.md trimmed; empty when unavailable or unreadable.
  std::string Index() const;
  /// Writes the memory file (in place, 0644) and rebuilds the index.
  SaveResult Save(const Memory& m) const;
  /// Removes the memory file (a missing one counts as removed) and its index line.
  base::Status Delete(std::string_view name) const;
  /// Every memory file, sorted by Name; never fails.
  std::vector<Memory> List() const;
};

/// The store of projectDir under userDir/projects/<project slug>/memory; unavailable when
/// userDir is empty. Creates nothing.
Store StoreFor(std::string_view userDir, std::string_view projectDir);

/// The text trimmed and lower-cased when it names one of the four types, else "project".
std::string NormalizeType(std::string_view t);
/// Trimmed, lower-cased, every run of characters outside a-z and 0-9 made one "-", outer
/// dashes removed.
std::string slug(std::string_view name);
/// Every run of white space made one space, both ends trimmed.
std::string oneLine(std::string_view s);
/// The project directory made absolute with every "\", "/" and ":" replaced by "-".
std::string slugify(std::string_view projectDir);

/// The message of an unavailable store.
inline constexpr std::string_view kErrUnavailable = "memory store unavailable (no user config dir)";
inline constexpr std::string_view kErrNeedsName = "memory needs a name";

}  // namespace tarnwick::memory
