// Saving a configuration record as a commented TOML file (render.h). The per-user
// config.toml is written in scope "user"; every other file in scope "project", where a
// record that a load traced writes only what the file itself gave and what the caller
// changed since, so that a project file never pins the user's settings or the defaults.
//
// Files are replaced atomically: the text goes to a ".tarnwick.*.toml.tmp" file (0600) in
// the target's directory, which is moved over the target.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "config/render.h"
#include "config/trace.h"

namespace tarnwick::config {

/// SaveToScope in scope "user" for the per-user config.toml, else "project".
base::Status SaveTo(const Config& cfg, const std::string& path);
/// Renders cfg in scope and writes it atomically to path. Refuses ("save: <path> did not
/// decode; not overwriting it: <cause>") the file a LoadForEdit could not decode, which
/// stays as it was.
base::Status SaveToScope(const Config& cfg, const std::string& path, std::string_view scope);
/// The refusal SaveTo gives for path when cfg is a LoadForEdit of that file that did not
/// decode, or no error: lets an editor stop before it does anything it could not record.
base::Status RefuseUndecoded(const Config& cfg, const std::string& path);
/// SaveTo of SourcePath, or of "tarnwick.toml" in the working directory when neither
/// configuration file exists.
base::Status Save(const Config& cfg);
/// Whether path names the per-user config.toml (absolute and cleaned, case kept).
bool isUserConfigPath(std::string_view path);

/// The atomic write: parent directories created 0755, the text written to a new temporary
/// file, synced, and moved over path with ReplaceFile (whose error comes back unchanged,
/// leaving the temporary file). A path that is a symbolic link (or a chain of them) stays
/// one: the write replaces the file at the end of the chain, its temporary file beside
/// that file; a dangling link creates its target when the target's folder exists. Only the
/// per-user config.toml may link anywhere: for every other path the end of the chain must
/// lie inside the path's own folder, else nothing is written and the error reads
/// "save: <path> links to <target>, outside the project folder; nothing was written".
base::Status writeConfigFile(const std::string& path, std::string_view text);
/// Writes data through a new file named prefix + random digits + suffix beside path. what
/// prefixes the messages: "<what>: create dir: ...", "create temp", "write", "close temp".
base::Status writeThroughTemp(const std::string& path, std::string_view data,
                              std::string_view prefix, std::string_view suffix,
                              std::string_view what);

/// Writes a new project file holding only [agent] auto_plan; the stored value ("on" or
/// "off") and the write's error (empty on success). A refused value writes nothing.
std::pair<std::string, base::Error> SaveMinimalProjectAutoPlan(const std::string& path,
                                                               std::string_view value);

/// Renders cfg as SaveTo would and writes it in place: created 0644 or truncated, no
/// directory created, no temporary file. For the legacy migration's new config.toml.
base::Status WriteFile(const Config& cfg, const std::string& path);

/// The save view of a traced record for the project file at file (nullptr: a file the
/// load did not read).
ProjectFileView projectFileView(const Config& cfg, const LoadTrace& trace, const TracedFile* file);

}  // namespace tarnwick::config
