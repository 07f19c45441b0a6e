// One-time import of conversations kept by earlier releases as event logs
// ("<id>.events.jsonl" with "<id>.meta.json") into conversation logs, routed into the
// conversation directory of the project each belonged to. Marker files in the
// destination stop later runs; legacy files are never changed or deleted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "provider/message.h"

namespace tarnwick::agent {

/// Maps a workspace directory to that project's conversation directory; "" keeps the
/// destination.
using LegacyRouteFunc = std::function<std::string(const std::string& workspace)>;

inline constexpr std::string_view kLegacyMarkerHome = ".legacy-imported.v2-routed";
inline constexpr std::string_view kLegacyMarkerConfig =
    ".legacy-imported.v0-events-config.v2-routed";

/// The number imported, and the error of a failed save (the pass then stops early,
/// writes no marker and runs again at the next start).
struct LegacyImportResult {
  int Count = 0;
  base::Error Err;
};

/// The import for the legacy directory in the user's home.
LegacyImportResult MigrateLegacySessions(const std::string& source, const std::string& destination,
                                         const LegacyRouteFunc& route);
/// The import for legacy files lying in the conversation directory itself.
LegacyImportResult MigrateLegacySessionsFromConfigDir(const std::string& source,
                                                      const std::string& destination,
                                                      const LegacyRouteFunc& route);
/// The shared pass under the given marker name (".legacy-imported" when blank).
LegacyImportResult migrateLegacySessions(const std::string& source, const std::string& destination,
                                         std::string marker, const LegacyRouteFunc& route);

/// The messages of a legacy event log, up to the end or the first value that does not
/// decode; an open error is returned.
std::expected<std::vector<provider::Message>, base::Error> reconstructSession(
    const std::string& path);

/// Records title for "<id>.jsonl" in directory's ".titles.json" unless one is there.
void recordImportedTitle(const std::string& directory, const std::string& id,
                         const std::string& title);

}  // namespace tarnwick::agent
