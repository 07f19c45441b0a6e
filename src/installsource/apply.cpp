// Applying one planned action: copying, linking, registering and removing skills, and
// adding, replacing and removing MCP server entries while connecting or disconnecting the
// servers in the running session. Configuration edits load one file, change it and save it
// back; the live side of a failed MCP install is rolled back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/text.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/save.h"
#include "config/setters.h"
#include "fileutil/path.h"
#include "fileutil/replace.h"
#include "installsource/install_source.h"
#include "skill/skill.h"

namespace tarnwick::installsource {

namespace {

// A configuration file that exists but does not decode is never edited: an applier that
// would load it stops before it connects, copies or writes anything.
base::Status refuseUndecodedConfig(const std::string& path) {
  // An empty path means the action edits no configuration file, so there is nothing to check.
  if (path.empty()) return {};
  auto st = defaultLstat(path);
  // Only a path that defaultLstat reports is examined. Any failure to stat it, including a file
  // not yet created, lets the action go ahead.
  if (!st) return {};
  return config::RefuseUndecoded(config::LoadForEdit(path), path);
}

// Any path defaultLstat reports, whatever its file type, counts as taken.
bool exists(const std::string& path) { return defaultLstat(path).has_value(); }

// Checks every path skillConflictTargets names for this skill and scope, and stops at the first
// one that exists with ErrTargetExists. The copy and link appliers call it before they create
// anything, so a conflict leaves the disk untouched.
base::Status refuseConflicts(const installSourceTool& t, const action& a, const request& req) {
  auto targets = t.skillConflictTargets(a.Name, req.Scope);
  // A failure to work out the targets is passed through unchanged.
  if (!targets) return base::Fail(targets.error());
  for (const std::string& p : *targets) {
    if (exists(p)) {
      return base::Fail(
          newErr(ErrTargetExists(), "skill {} already exists at {}", base::GoQuote(a.Name), p));
    }
  }
  return {};
}

// Returns the first entry whose name matches exactly, or nullptr when there is none. The pointer
// refers into cfg, so it must not be held across edits of cfg.Plugins.
const config::PluginEntry* findPlugin(const config::Config& cfg, std::string_view name) {
  for (const auto& p : cfg.Plugins) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// "<err>; <what> failed: <other>", keeping err in the chain.
base::Error withSecondFailure(const base::Error& err, std::string_view what,
                              const base::Error& other) {
  // For example, a save error "x" followed by a rollback error "y" becomes "x; rollback failed:
  // y". Checks against the result's cause match the first error, not the second.
  return base::WithCause(fmt::format("{}; {} failed: {}", err.message(), what, other.message()),
                         err);
}

}  // namespace

// Dispatches on Kind and then Action, comparing exact strings. Any other pair fails with an error
// naming the unknown word and changes nothing.
base::Status installSourceTool::apply(const base::Context& ctx, action& a,
                                      const request& req) const {
  (void)ctx;  // appliers do no waiting of their own; connects carry their own limits
  // This runs before dispatch, so every kind of action is refused when its configuration file
  // exists but does not decode.
  if (auto st = refuseUndecodedConfig(a.ConfigPath); !st) return st;
  if (a.Kind == "skill") {
    if (a.Action == "copy_skill") return applyCopySkill(a, req);
    if (a.Action == "link_skill") return applyLinkSkill(a, req);
    if (a.Action == "register_skill_root") return applySkillRoot(a);
    if (a.Action == "remove_skill") return applyRemoveSkill(a);
    if (a.Action == "remove_skill_root") return applyRemoveSkillRoot(a);
    return base::Fail(base::NewError("unknown skill action " + base::GoQuote(a.Action)));
  }
  if (a.Kind == "mcp") {
    if (a.Action == "install_mcp_server") return applyInstallMCP(a, req);
    if (a.Action == "remove_mcp_server") return applyRemoveMCP(a);
    return base::Fail(base::NewError("unknown mcp action " + base::GoQuote(a.Action)));
  }
  return base::Fail(base::NewError("unknown install action kind " + base::GoQuote(a.Kind)));
}

// Copies a skill into its canonical place for the requested scope. Conflicts are checked before
// anything is written.
base::Status installSourceTool::applyCopySkill(action& a, const request& req) const {
  auto canonical = skillCanonicalPath(a.Name, req.Scope);
  if (!canonical) return base::Fail(canonical.error());
  if (auto st = refuseConflicts(*this, a, req); !st) return st;
  // The canonical path names the skill's file; its parent directory is where a directory source is
  // copied or a single file is written.
  std::string dest = fileutil::DirName(*canonical);
  if (a.skill.IsDir) {
    if (auto st = copyDir(a.skill.SourcePath, dest); !st) return st;
  } else {
    if (auto st = fileutil::MkdirAll(dest); !st) return st;
    if (auto st = writeNewFile(*canonical, a.skill.Content); !st) return st;
  }
  // Target and CanonicalPath are filled in before verifySkill, which receives the action and
  // checks the installed result.
  a.Target = *canonical;
  a.CanonicalPath = *canonical;
  return verifySkill(req.Scope, a.Name, a);
}

// For a directory source the link stands in place of the whole skill directory; for a single file
// it stands in place of the skill file.
base::Status installSourceTool::applyLinkSkill(action& a, const request& req) const {
  auto canonical = skillCanonicalPath(a.Name, req.Scope);
  if (!canonical) return base::Fail(canonical.error());
  std::string link = a.skill.IsDir ? fileutil::DirName(*canonical) : *canonical;
  if (auto st = refuseConflicts(*this, a, req); !st) return st;
  const std::string& source = a.skill.SourcePath;
  // When the source is outside both roots, the action is marked high risk with a reason before
  // failing, so the caller can report why.
  if (!isLinkTargetSafe(source, home_, root_)) {
    a.RiskLevel = "high";
    a.RiskReasons.push_back("link target is an absolute path outside the project or home root");
    return base::Fail(newErr(ErrLinkEscapesRoots(), "skill {} source {} is outside {} and {}",
                             base::GoQuote(a.Name), source, root_, home_));
  }
  if (auto st = fileutil::MkdirAll(fileutil::DirName(link)); !st) return st;
  // symlink does not replace an existing path, and it stores source exactly as given. A relative
  // source is therefore resolved from the link's own directory. errno is read immediately, before
  // any other call can change it.
  if (::symlink(source.c_str(), link.c_str()) != 0) {
    return base::Fail(fileutil::PathError("symlink " + source, link, errno));
  }
  a.Target = link;
  a.CanonicalPath = *canonical;
  return verifySkill(req.Scope, a.Name, a);
}

// Saves the new skill root into the configuration first. It then builds a skill store over the
// configured custom paths plus a.Source, with its error output discarded, to confirm that every
// named skill can be found.
base::Status installSourceTool::applySkillRoot(action& a) const {
  config::Config cfg = config::LoadForEdit(a.ConfigPath);
  if (auto st = config::AddSkillPath(cfg, a.Source); !st) return st;
  if (auto st = config::SaveTo(cfg, a.ConfigPath); !st) return st;
  std::vector<std::string> paths = cfg.SkillCustomPaths();
  paths.push_back(a.Source);
  skill::Store store({.HomeDir = home_,
                      .ProjectRoot = root_,
                      .CustomPaths = std::move(paths),
                      .Stderr = [](std::string_view) {}});
  for (const std::string& name : a.Skills) {
    auto found = store.Read(name);
    // The first listed skill the store cannot read fails the action. By then the root is already
    // saved in the configuration.
    if (!found) {
      return base::Fail(newErr(ErrSourceNotReadable(),
                               "skill {} was registered but is not discoverable",
                               base::GoQuote(name)));
    }
    a.Discoverable = true;
    // CanonicalPath is taken from the first found skill and left unchanged after that.
    if (a.CanonicalPath.empty()) a.CanonicalPath = found->Path;
    if (base::TrimSpace(found->Description).empty()) {
      a.Warnings.push_back(fmt::format(
          "skill {} has no description frontmatter; it is installed but the skills index will "
          "use a placeholder",
          base::GoQuote(name)));
    }
  }
  // Indexed is only ever set to true here: it is set when at least one of the named skills appears
  // in the store's listing.
  for (const skill::Skill& s : store.List()) {
    if (std::find(a.Skills.begin(), a.Skills.end(), s.Name) != a.Skills.end()) a.Indexed = true;
  }
  a.Target = a.Source;
  return {};
}

// Removes an installed skill at a.Target. A target that is already gone counts as removed; any
// other stat error is returned.
base::Status installSourceTool::applyRemoveSkill(action& a) const {
  if (a.Target.empty()) {
    return base::Fail(newErr(ErrManifestInvalid(), "remove_skill action is missing target"));
  }
  auto st = defaultLstat(a.Target);
  if (!st && !base::Is(st.error(), base::ErrorKind::kNotExist)) return base::Fail(st.error());
  if (st) {
    std::error_code ec;
    // remove_all deletes a directory tree or a single file. For a symlink it removes the link
    // itself, not what the link points to.
    std::filesystem::remove_all(a.Target, ec);
    if (ec) return base::Fail(fileutil::PathError("unlinkat", a.Target, ec.value()));
  }
  // Clearing Target after success records that nothing is left at the old path.
  a.Target.clear();
  return {};
}

base::Status installSourceTool::applyRemoveSkillRoot(action& a) const {
  if (a.Target.empty()) {
    return base::Fail(newErr(ErrManifestInvalid(), "remove_skill_root action is missing target"));
  }
  config::Config cfg = config::LoadForEdit(a.ConfigPath);
  auto removed = config::RemoveSkillPath(cfg, a.Target);
  if (!removed) return base::Fail(removed.error());
  // RemoveSkillPath reports whether anything was removed. When the root was not listed, the file
  // is not rewritten.
  if (!*removed) return {};
  return config::SaveTo(cfg, a.ConfigPath);
}

// The steps run in this order: refuse an existing name unless Replace is set, disconnect the old
// server, connect the new one, then write the configuration. The file therefore changes only after
// a live connect succeeds. If the connect fails, the old server is reconnected. If the write
// fails, the rollback drops the new server and restores the old one.
base::Status installSourceTool::applyInstallMCP(action& a, const request& req) const {
  if (a.entry.Name.empty()) {
    return base::Fail(newErr(ErrManifestInvalid(), "MCP action has no server entry"));
  }
  config::Config cfg = config::LoadForEdit(a.ConfigPath);
  config::PluginEntry previous;
  // The previous entry is copied by value because UpsertPlugin changes cfg later, and the rollback
  // needs the old entry intact.
  if (const config::PluginEntry* p = findPlugin(cfg, a.entry.Name)) previous = *p;
  bool hadPrevious = findPlugin(cfg, a.entry.Name) != nullptr;
  bool previousDisconnected = false;
  if (hadPrevious) {
    if (!req.Replace) {
      return base::Fail(newErr(ErrTargetExists(),
                               "MCP server {} already exists in {}; retry with replace=true to "
                               "update it",
                               base::GoQuote(a.entry.Name), a.ConfigPath));
    }
    // onDisconnect_ reports whether a live server was actually dropped. Only in that case is a
    // restore attempted later.
    if (onDisconnect_) previousDisconnected = onDisconnect_(a.entry.Name);
  }
  bool newConnected = false;
  // Without connectMCP_ no live connection is made: the entry is only written to the
  // configuration, and ToolCount is left as it was.
  if (connectMCP_) {
    auto connected = connectMCP_(a.entry);
    if (!connected) {
      base::Error err = connected.error();
      if (previousDisconnected && !previous.Name.empty()) {
        if (auto st = restoreMCP(previous); !st) {
          return base::Fail(withSecondFailure(err, "reconnect previous server", st.error()));
        }
      }
      return base::Fail(err);
    }
    a.ToolCount = connected->ToolCount;
    // The disconnect handle is kept on the action so a rollback, or later code holding the action,
    // can undo this connection.
    a.disconnect = connected->Disconnect;
    newConnected = true;
  }
  // Every failure after the connect goes through this lambda. If the rollback also fails, both
  // messages are returned while the original error stays the cause.
  auto rollback = [&](const base::Error& err) -> base::Status {
    if (auto st = rollbackMCPReplace(a, previousDisconnected, newConnected, previous); !st) {
      return base::Fail(withSecondFailure(err, "rollback", st.error()));
    }
    return base::Fail(err);
  };
  if (auto st = config::UpsertPlugin(cfg, a.entry); !st) return rollback(st.error());
  if (auto st = config::SaveTo(cfg, a.ConfigPath); !st) return rollback(st.error());
  return {};
}

// Reconnects an earlier entry and discards the new connection's result. It does nothing when no
// connector is set.
base::Status installSourceTool::restoreMCP(const config::PluginEntry& previous) const {
  if (!connectMCP_) return {};
  auto connected = connectMCP_(previous);
  if (!connected) return base::Fail(connected.error());
  return {};
}

base::Status installSourceTool::rollbackMCPReplace(action& a, bool previousDisconnected,
                                                   bool newConnected,
                                                   const config::PluginEntry& previous) const {
  // The new server is dropped before the old one is reconnected under the same name. The handle is
  // cleared so it cannot be called twice.
  if (newConnected && a.disconnect) {
    a.disconnect();
    a.disconnect = nullptr;
  }
  if (previousDisconnected && connectMCP_ && !previous.Name.empty()) return restoreMCP(previous);
  return {};
}

// Removes the named entry from the configuration. A name that is not present succeeds without a
// save or a disconnect.
base::Status installSourceTool::applyRemoveMCP(action& a) const {
  config::Config cfg = config::LoadForEdit(a.ConfigPath);
  if (!config::RemovePlugin(cfg, a.Name)) return {};
  // The save comes before the disconnect, so a failed save leaves the live server running; the
  // disconnect's result is ignored.
  if (auto st = config::SaveTo(cfg, a.ConfigPath); !st) return st;
  if (onDisconnect_) (void)onDisconnect_(a.Name);
  return {};
}

}  // namespace tarnwick::installsource
