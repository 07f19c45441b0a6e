/*
 * Imports past sessions from up to two older locations into the current session directory and
 * announces each import that found something. legacySources lists the folder under the home
 * directory, only when a home directory is known, and then the session directory itself, each with
 * its own import routine. migrateLegacySessionSources walks that list in order, skips blank or
 * repeated folders, and emits one info notice for each source that imported at least one session.
 * Every import gets a route that maps a workspace to its project session folder.
 */
#include "boot/legacy_sessions.h"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/legacy_import.h"
#include "base/text.h"
#include "config/paths.h"
#include "fileutil/path.h"

namespace tarnwick::boot {

namespace {

using MigrateFunc = std::function<agent::LegacyImportResult(const std::string&, const std::string&,
                                                            const agent::LegacyRouteFunc&)>;

// One folder to import from, the label the notice shows for it, and the routine that imports it.
struct legacySource {
  std::string dir;
  std::string label;
  MigrateFunc migrate;
};

std::vector<legacySource> legacySources(const std::string& sessionDir) {
  std::vector<legacySource> out;
  // Without a home directory, the session directory is the only source.
  if (std::string home = config::HomeDir(); !home.empty()) {
    out.push_back({fileutil::JoinPath(fileutil::JoinPath(home, ".tarnwick"), "sessions"),
                   "~/.tarnwick/sessions", agent::MigrateLegacySessions});
  }
  // The session directory is scanned as a source too, with the routine for the config-dir layout,
  // and is also the import target.
  out.push_back({sessionDir, sessionDir, agent::MigrateLegacySessionsFromConfigDir});
  return out;
}

}  // namespace

void migrateLegacySessionSources(const std::shared_ptr<event::Sink>& sink) {
  std::string sessionDir = config::SessionDir();
  if (base::TrimSpace(sessionDir).empty()) return;
  // Each imported session is filed under the project session folder of the workspace it belonged
  // to.
  agent::LegacyRouteFunc route = [](const std::string& workspace) {
    return config::ProjectSessionDir(workspace);
  };
  std::set<std::string> handled;
  for (const legacySource& src : legacySources(sessionDir)) {
    if (base::TrimSpace(src.dir).empty()) continue;
    // Folders are compared after CleanPath, so when both sources name the same folder it is
    // imported only once.
    if (!handled.insert(fileutil::CleanPath(src.dir)).second) continue;
    agent::LegacyImportResult r = src.migrate(src.dir, sessionDir, route);
    // Failed and empty imports are dropped without a notice or log line.
    if (r.Err || r.Count <= 0) continue;
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kInfo;
    e.Text = fmt::format(
        "imported {} past session(s) from {} — resume them with --resume or the history panel",
        r.Count, src.label);
    sink->Emit(e);
  }
}

}  // namespace tarnwick::boot
