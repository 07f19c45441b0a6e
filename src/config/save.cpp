/*
 * Saves a configuration record to a TOML file. SaveToScope checks the path, refuses to overwrite a
 * file the load could not decode, renders the text and hands it to writeConfigFile. The rendering
 * depends on scope and on whether the record carries a load trace: a traced project file gets only
 * its own values through projectFileView, and anything else gets the full rendering for its scope.
 * writeConfigFile follows the path's link chain, checks where the chain ends and writes through a
 * synced temporary file that is then moved over the end file. WriteFile shares the rendering and
 * the undecoded check but writes in place.
 */
#include "config/save.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/text.h"
#include "config/paths.h"
#include "config/setters.h"
#include "fileutil/beneath.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "fileutil/safe_write.h"
#include "fileutil/temp.h"
#include "fileutil/write.h"

namespace tarnwick::config {

namespace {

base::Error emptyPath() { return base::NewError("save: empty config path"); }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view scopeForPath(std::string_view path) {
  return isUserConfigPath(path) ? "user" : "project";
}

// The text a save of cfg to path writes in scope.
std::string renderForSave(const Config& cfg, const std::string& path, std::string_view scope) {
  const LoadTrace* trace = cfg.Origin.trace.get();
  // A trace->file result of nullptr stands for a file the load did not read; projectFileView then
  // works without that file's given keys.
  if (scope != "project" || !trace) return RenderTOMLForScope(cfg, scope);
  return renderProjectFile(projectFileView(cfg, *trace, trace->file(path)));
}

// A record LoadForEdit made of the defaults because its file did not decode must not
// replace that file.
base::Status refuseUndecoded(const Config& cfg, const std::string& path) {
  const LoadTrace* trace = cfg.Origin.trace.get();
  // With no trace, no file that failed to decode, or a different file, there is nothing to refuse
  // and an empty Status comes back. The path is compared in its comparablePath form.
  if (!trace || trace->undecodedPath.empty() || comparablePath(path) != trace->undecodedPath) {
    return {};
  }
  return base::Fail(base::Wrap(fmt::format("save: {} did not decode; not overwriting it", path),
                               trace->undecodedError));
}

std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  // An empty result, returned when realpath fails, makes refuseLinkOutOfProject refuse the write.
  return ::realpath(dir.c_str(), buf) ? std::string(buf) : std::string();
}

// A project file arrives with the repository, links included: a save of it writes through
// its link only to a file inside the project's folder, never onto a file elsewhere (another
// project's, or the user's own configuration). The user's own file keeps writing through
// its links, which the user made.
base::Status refuseLinkOutOfProject(const std::string& path, const std::string& target) {
  // A path whose chain ends at itself, or the user's config.toml, passes without further checks.
  if (target == path || isUserConfigPath(path)) return {};
  const std::string root = realDir(fileutil::DirName(path));
  const std::string dir = realDir(fileutil::DirName(target));
  // Only the folders are resolved. The final name is the chain's end file, which a dangling link
  // may not have created yet, so it is joined back on rather than resolved. "." and ".." are
  // refused because joining them would name the folder itself or its parent.
  const std::string name = target.substr(target.rfind('/') + 1);
  if (!root.empty() && !dir.empty() && name != "." && name != "..") {
    auto rel = fileutil::RelativeBelow(root, fileutil::JoinPath(dir, name));
    // A non-empty relative path means the end file lies below the project folder. For example,
    // /p/tarnwick.toml linking to /p/conf/t.toml gives root /p and "conf/t.toml", which passes.
    if (rel && !rel->empty()) return {};
  }
  return base::Fail(base::NewError(fmt::format(
      "save: {} links to {}, outside the project folder; nothing was written", path, target)));
}

}  // namespace

bool isUserConfigPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  std::string user = UserConfigPath();
  std::string_view u = base::TrimSpace(user);
  // An empty path, or the lack of any per-user path, never counts as the user's file.
  if (p.empty() || u.empty()) return false;
  auto absP = fileutil::AbsPath(p);
  auto absU = fileutil::AbsPath(u);
  // If either path cannot be made absolute, the cleaned texts are compared instead.
  if (!absP || !absU) return fileutil::CleanPath(p) == fileutil::CleanPath(u);
  return *absP == *absU;
}

base::Status RefuseUndecoded(const Config& cfg, const std::string& path) {
  return refuseUndecoded(cfg, path);
}

base::Status SaveTo(const Config& cfg, const std::string& path) {
  return SaveToScope(cfg, path, scopeForPath(path));
}

base::Status SaveToScope(const Config& cfg, const std::string& path, std::string_view scope) {
  if (base::TrimSpace(path).empty()) return base::Fail(emptyPath());
  if (auto st = refuseUndecoded(cfg, path); !st) return st;
  return writeConfigFile(path, renderForSave(cfg, path, scope));
}

base::Status Save(const Config& cfg) {
  std::string target = SourcePath();
  // With no source file, the relative "tarnwick.toml" makes the save land in the working
  // directory.
  if (target.empty()) target = "tarnwick.toml";
  return SaveTo(cfg, target);
}

base::Status writeThroughTemp(const std::string& path, std::string_view data,
                              std::string_view prefix, std::string_view suffix,
                              std::string_view what) {
  std::string dir = fileutil::DirName(path);
  if (auto st = fileutil::MkdirAll(dir); !st) {
    return base::Fail(base::Wrap(fmt::format("{}: create dir", what), st.error()));
  }
  // The temporary file sits in the target's own directory, so the final move stays within that
  // directory.
  auto tmp = fileutil::CreateTemp(dir, prefix, suffix);
  if (!tmp) return base::Fail(base::Wrap(fmt::format("{}: create temp", what), tmp.error()));
  // Synced before the rename, so that a crash cannot leave an empty file in its place.
  if (!fileutil::WriteAll(tmp->fd, data) || ::fsync(tmp->fd) != 0) {
    // errno is read before close and unlink, which may overwrite it.
    base::Error err = fileutil::PathError("write", tmp->path, errno);
    ::close(tmp->fd);
    ::unlink(tmp->path.c_str());
    return base::Fail(base::Wrap(fmt::format("{}: write", what), err));
  }
  // A failing close can still report a lost write, so it is checked and the temporary file
  // removed, leaving the target untouched.
  if (::close(tmp->fd) != 0) {
    base::Error err = fileutil::PathError("close", tmp->path, errno);
    ::unlink(tmp->path.c_str());
    return base::Fail(base::Wrap(fmt::format("{}: close temp", what), err));
  }
  return fileutil::ReplaceFile(tmp->path, path);
}

base::Status writeConfigFile(const std::string& path, std::string_view text) {
  if (base::TrimSpace(path).empty()) return base::Fail(emptyPath());
  auto target = fileutil::FinalLinkTarget(path);
  if (!target) return base::Fail(base::Wrap("save", target.error()));
  // Only a link's target is checked here; for a plain path, writeThroughTemp creates any missing
  // folders.
  if (*target != path && !isDirectory(fileutil::DirName(*target))) {
    // A dangling link names a file to create, not a folder tree to make.
    return base::Fail(base::NewError(
        fmt::format("save: {} links to {}, whose folder does not exist", path, *target)));
  }
  if (auto st = refuseLinkOutOfProject(path, *target); !st) return st;
  // Writing to the chain's end file, not to path, leaves the link itself in place.
  return writeThroughTemp(*target, text, ".tarnwick.", ".toml.tmp", "save");
}

std::pair<std::string, base::Error> SaveMinimalProjectAutoPlan(const std::string& path,
                                                               std::string_view value) {
  Config cfg = Default();
  // The value is checked on a default record first, so a refused value writes nothing; "ask" is
  // stored as "on".
  if (auto st = SetAutoPlan(cfg, value); !st) return {"", st.error()};
  std::string text = fmt::format(
      "# tarnwick project configuration.\n"
      "# Project-local overrides are merged over the user config.\n"
      "\n"
      "[agent]\n"
      "auto_plan = {}\n",
      tomlQuote(cfg.Agent.AutoPlan));
  auto st = writeConfigFile(path, text);
  // An empty Error stands for success; the stored value comes back even when the write failed.
  return {cfg.Agent.AutoPlan, st ? base::Error() : st.error()};
}

base::Status WriteFile(const Config& cfg, const std::string& path) {
  if (auto st = refuseUndecoded(cfg, path); !st) return st;
  // Unlike SaveTo, this writes straight to path, with no link checks and no temporary file; an
  // existing file is truncated.
  return fileutil::WriteRegularFile(path, renderForSave(cfg, path, scopeForPath(path)), 0644);
}

}  // namespace tarnwick::config
