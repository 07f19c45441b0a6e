// File helpers shared by the readers of Markdown playbooks (skills, custom commands and
// output styles): sorted folder listings, the ".md" test and the byte-order mark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::skill {

/// One folder entry; isDir is the entry's own kind (a link to a folder is not a folder).
struct DirEntry {
  std::string name;
  bool isDir = false;
};

/// The entries of dir sorted by name in byte order; none when it cannot be listed.
std::vector<DirEntry> listDir(const std::string& dir);
/// Whether the extension (from the last ".") is ".md" in any letter case.
bool hasMarkdownExt(std::string_view name);
/// text without a leading UTF-8 byte-order mark (the front-matter reader turns CRLF into LF).
std::string_view dropBOM(std::string_view text);

}  // namespace tarnwick::skill
