// Ranked search for files and folders under a project root by a fragment of their name,
// behind the @-references typed in the chat. The tree is walked on every call; nothing is
// kept between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::fileref {

struct SearchResult {
  std::string Path;  // relative to the root, "/"-separated, no trailing slash
  bool IsDir = false;
};

/// The most entries one search looks at.
inline constexpr int kMaxEntries = 10'000;
/// The most folder hits one search returns.
inline constexpr size_t kMaxDirHits = 5;

/// Up to five folder hits, then name hits, then path hits (each group in byte order),
/// at most limit results beyond the folder hits' share.
std::vector<SearchResult> Search(const std::string& root, std::string_view query, int limit);

/// True when some "/"-separated segment of path, lower-cased, contains query.
bool pathSegmentContains(std::string_view path, std::string_view query);

}  // namespace tarnwick::fileref
