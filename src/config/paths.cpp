/*
 * Every path here is built from two roots that are read at call time, HomeDir and osConfigDir, and
 * the per-user paths all hang from MemoryUserDir. under() passes an unknown directory on as the
 * empty text instead of forming a relative path. SourcePathForRoot is the only function that
 * touches the file system, through stat. The command-directory lists are joined lowest priority
 * first: the home directory's convention directories, then the user directory, then the root's
 * convention directories.
 */
#include "config/paths.h"

#include <sys/stat.h>

#include "base/env.h"
#include "base/text.h"
#include "fileutil/path.h"

namespace tarnwick::config {

namespace {

constexpr std::string_view kAppDir = "tarnwick";

// The operating system's per-user configuration directory, or empty.
std::string osConfigDir() {
  std::string xdg = base::env::ProcessGet("XDG_CONFIG_HOME");
  // A relative value is invalid for this variable and ignored.
  if (fileutil::IsAbsPath(xdg)) return fileutil::CleanPath(xdg);
  // The fallback is HOME/.config; when HOME is not usable either, the result is empty, and so is
  // every path built from it.
  std::string home = HomeDir();
  if (home.empty()) return "";
  return fileutil::JoinPath(home, ".config");
}

// dir + name, or empty when dir is unknown.
std::string under(const std::string& dir, std::string_view name) {
  // An unknown directory stays unknown rather than being joined with name.
  if (dir.empty()) return "";
  return fileutil::JoinPath(dir, name);
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a missing file counts as absent, as does any path
  // stat cannot reach.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string HomeDir() {
  std::string home = base::env::ProcessGet("HOME");
  if (!fileutil::IsAbsPath(home)) return "";
  return fileutil::CleanPath(home);
}

std::string MemoryUserDir() { return under(osConfigDir(), kAppDir); }
std::string UserConfigPath() { return under(MemoryUserDir(), "config.toml"); }
std::string UserCredentialsPath() { return under(MemoryUserDir(), "credentials"); }
std::string ArchiveDir() { return under(MemoryUserDir(), "archive"); }
std::string SessionDir() { return under(MemoryUserDir(), "sessions"); }
std::string CacheDir() { return under(MemoryUserDir(), "cache"); }

std::string ProjectSessionDir(std::string_view root) {
  std::string userDir = MemoryUserDir();
  std::string_view trimmed = base::TrimSpace(root);
  if (userDir.empty() || trimmed.empty()) return "";
  // When the root cannot be made absolute, the trimmed text itself is slugged; for "/home/u/proj"
  // the slug is "-home-u-proj".
  auto abs = fileutil::AbsPath(trimmed);
  std::string slug = WorkspaceSlug(abs ? *abs : std::string(trimmed));
  // The slug is one element: JoinPath would clean away a slug of "..".
  return userDir + "/projects/" + slug + "/sessions";
}

std::string WorkspaceSlug(std::string_view path) {
  std::string out(path);
  // C:\work\x becomes C--work-x: the drive colon and each separator each turn into one dash.
  for (char& c : out) {
    if (c == '\\' || c == '/' || c == ':') c = '-';
  }
  return out;
}

std::string ResolveRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  return fileutil::CleanPath(root);
}

std::string RootFile(std::string_view resolvedRoot, std::string_view name) {
  // A bare name keeps project files relative to the working directory, so ProjectConfigPath("") is
  // "tarnwick.toml".
  if (resolvedRoot == ".") return std::string(name);
  return fileutil::JoinPath(resolvedRoot, name);
}

std::string ProjectConfigPath(std::string_view root) {
  return RootFile(ResolveRoot(root), "tarnwick.toml");
}

std::string SourcePathForRoot(std::string_view root) {
  // The project file beats the user file; when neither exists the result is the empty text.
  if (std::string project = ProjectConfigPath(root); exists(project)) return project;
  if (std::string user = UserConfigPath(); exists(user)) return user;
  return "";
}

std::string SourcePath() { return SourcePathForRoot("."); }

std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view sub) {
  std::vector<std::string> out;
  // kConventionDirs lists the highest priority first, so walking it backwards yields .claude,
  // .agent, .agents, .tarnwick: base "/h" gives /h/.claude/commands first and
  // /h/.tarnwick/commands last.
  for (auto it = kConventionDirs.rbegin(); it != kConventionDirs.rend(); ++it) {
    out.push_back(fileutil::JoinPath(fileutil::JoinPath(base, *it), sub));
  }
  return out;
}

std::vector<std::string> UserCommandDirs() {
  std::vector<std::string> out;
  // Without a home directory only the user directory's commands folder is listed; without that
  // too, the list is empty.
  if (std::string home = HomeDir(); !home.empty()) out = conventionSubdirsAsc(home, "commands");
  if (std::string user = MemoryUserDir(); !user.empty()) {
    out.push_back(fileutil::JoinPath(user, "commands"));
  }
  return out;
}

std::vector<std::string> ProjectCommandDirs(std::string_view root) {
  return conventionSubdirsAsc(ResolveRoot(root), "commands");
}

std::vector<std::string> CommandDirsForRoot(std::string_view root) {
  std::vector<std::string> out = UserCommandDirs();
  for (std::string& d : ProjectCommandDirs(root)) out.push_back(std::move(d));
  return out;
}

std::string legacyConfigPath() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  // Built by plain concatenation, since the directory from HomeDir is already absolute and
  // cleaned.
  return home + "/.tarnwick/config.json";
}

}  // namespace tarnwick::config
