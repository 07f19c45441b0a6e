/*
 * Decides, for one walk, which entries git-style ignore rules leave out. It finds the enclosing
 * repository and gathers the global excludes file, .git/info/exclude and each .gitignore from the
 * repository root down to the walk root. It rewrites every nested pattern so that it is anchored
 * at the repository root. Rules are kept as a stack of frames; each frame holds all patterns in
 * force for its directory plus a matcher built from them. enter pushes a frame for a directory
 * with its own rules, and skip pops the frames the walk has left.
 */
#include "tool/builtin/walk_ignore.h"

#include <sys/stat.h>

#include <fstream>

#include "base/env.h"
#include "base/text.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "tool/builtin/tables.h"

namespace tarnwick::tool::builtin {
namespace {

// Ignore and configuration files larger than this are read only up to it.
constexpr size_t kMaxIgnoreFile = 4 << 20;
constexpr size_t kMaxConfigLine = 64 * 1024;

// A HOME that is not absolute is treated as unset, so nothing is resolved against the working
// directory.
std::string homeDir() {
  std::string h = base::env::ProcessGet("HOME");
  return fileutil::IsAbsPath(h) ? h : "";
}

// XDG_CONFIG_HOME, else ~/.config, else empty.
std::string configBase() {
  std::string base = base::env::ProcessGet("XDG_CONFIG_HOME");
  if (!base.empty()) return base;
  std::string home = homeDir();
  return home.empty() ? "" : fileutil::JoinPath(home, ".config");
}

// Splits on "/", dropping empty and "." elements but keeping "..": "a//./b/" gives ["a", "b"].
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i && p.substr(i, j - i) != ".") out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string_view trimRight(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view lastElement(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// True when p is absolute and cleaning would leave it as it is (the walk's joined paths).
bool isCleanAbs(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() > 1 && p.back() == '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/') || rest == "." || rest.starts_with("./") || rest == ".." ||
        rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string absClean(std::string_view path) {
  // Fast path for the walk's own paths that avoids looking up the working directory. When AbsPath
  // fails, the path is only cleaned and may stay relative.
  if (isCleanAbs(path)) return std::string(path);
  auto abs = fileutil::AbsPath(path);
  return abs ? *abs : fileutil::CleanPath(path);
}

// Compares cleaned elements. Base "/r/a" and target "/r/b/c" share "r", so one ".." plus "b/c"
// gives "../b/c". Equal paths give ".", and one absolute with one relative gives empty.
std::string relSlash(std::string_view base, std::string_view target) {
  if (base.empty() || fileutil::IsAbsPath(base) != fileutil::IsAbsPath(target)) return "";
  std::string b = fileutil::CleanPath(base), t = fileutil::CleanPath(target);
  auto be = elements(b), te = elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    if (be[i] == "..") return "";  // a relative base above the common part: unknown
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? "." : out;
}

bool underDir(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  // Purely lexical: "/a/b/c" is under "/a/b" but "/a/bc" is not, since the byte after dir must be
  // "/".
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

bool isHiddenName(std::string_view name) {
  // Both "." and ".." are excluded, so a walk's references to a directory itself are never treated
  // as hidden.
  return name.size() > 1 && name[0] == '.' && name != "..";
}

std::vector<std::string> readIgnoreLines(const std::string& file) {
  auto content = fileutil::ReadRegularFile(file, kMaxIgnoreFile);
  if (!content) return {};
  std::vector<std::string> lines;
  std::string_view s = content->Text;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('\n', i);
    // A file ending in a line feed yields a final empty line, which reanchorLines drops like any
    // blank line.
    if (j == std::string_view::npos) {
      lines.emplace_back(s.substr(i));
      return lines;
    }
    lines.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string> reanchorLines(const std::vector<std::string>& lines,
                                       std::string_view dir) {
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    // Trailing blanks and carriage returns are cut so that CRLF files and stray spaces do not
    // become part of a pattern.
    line = trimRight(line, " \t\r");
    if (line.empty() || line[0] == '#') continue;
    out.push_back(reanchorPattern(line, dir));
  }
  return out;
}

std::string reanchorPattern(std::string_view pattern, std::string_view dir) {
  std::string_view prefix;
  std::string_view rest = pattern;
  if (rest.starts_with('!')) {
    prefix = "!";
    rest.remove_prefix(1);
  }
  // The escape only protects a leading "!" or "#"; the matcher reads a "\!" that stays at
  // the front as a literal "!", where a bare "!" would turn the rule around.
  bool keepEscape = prefix.empty() && rest.starts_with("\\!") && (dir.empty() || dir == ".");
  if (rest.starts_with('\\') && !keepEscape) rest.remove_prefix(1);
  // Repository-level patterns, with dir empty or ".", are kept as written apart from the escape
  // handling above.
  if (dir.empty() || dir == ".") return std::string(prefix) + std::string(rest);
  std::string_view trimmed = rest.ends_with('/') ? rest.substr(0, rest.size() - 1) : rest;
  bool anchored = rest.starts_with('/') || trimmed.find('/') != std::string_view::npos;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string out(prefix);
  out += '/';
  out += dir;
  out += anchored ? "/" : "/**/";
  out += rest;
  return out;
}

// Climbs parents from bottom up to top, then reverses the list. Top "/r" with bottom "/r/a/b"
// gives ["/r/a", "/r/a/b"], and bottom equal to top gives nothing. If top is never met, the climb
// stops at the filesystem root.
std::vector<std::string> ancestorsBetween(std::string_view top, std::string_view bottom) {
  std::vector<std::string> out;
  std::string cur(bottom);
  while (cur != top) {
    std::string parent = fileutil::DirName(cur);
    if (parent == cur) break;
    out.push_back(cur);
    cur = parent;
  }
  return {out.rbegin(), out.rend()};
}

bool statFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string findRepoRoot(std::string_view start) {
  auto abs = fileutil::AbsPath(start);
  if (!abs) return "";
  std::string dir = *abs;
  struct stat st {};
  // A start that is a file begins its search in the containing directory.
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = fileutil::DirName(dir);
  for (;;) {
    // lstat means a ".git" file or link counts as well as a directory. The first hit going upward
    // wins.
    if (::lstat(fileutil::JoinPath(dir, ".git").c_str(), &st) == 0) return dir;
    std::string parent = fileutil::DirName(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

std::string globalExcludesFile() {
  std::string f = gitConfigExcludesFile();
  // A configured file is used only if it exists. Otherwise the git/ignore file under the
  // configuration base is used, again only if it exists.
  if (!f.empty() && statFile(f)) return f;
  std::string base = configBase();
  if (base.empty()) return "";
  std::string ignore = base + "/git/ignore";
  return statFile(ignore) ? ignore : "";
}

std::vector<std::string> gitConfigPaths() {
  std::string global = base::env::Get("GIT_CONFIG_GLOBAL");
  // GIT_CONFIG_GLOBAL replaces both default locations rather than adding to them.
  if (!global.empty()) return {global};
  std::vector<std::string> out;
  if (std::string base = configBase(); !base.empty()) out.push_back(base + "/git/config");
  if (std::string home = homeDir(); !home.empty()) out.push_back(home + "/.gitconfig");
  return out;
}

std::string gitConfigExcludesFile() {
  for (const auto& f : gitConfigPaths()) {
    std::string v = scanGitConfigExcludes(f);
    // The first configuration file that names an excludes file wins, in the order gitConfigPaths
    // gives.
    if (!v.empty()) return expandHome(v);
  }
  return "";
}

std::string scanGitConfigExcludes(const std::string& file) {
  auto content = fileutil::ReadRegularFile(file, kMaxIgnoreFile);
  if (!content) return "";
  std::string_view s = content->Text;
  bool core = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    // A single over-long line abandons the whole file, so no excludes file is reported.
    if (j - i > kMaxConfigLine) return "";
    std::string_view line = base::TrimSpace(s.substr(i, j - i));
    i = j + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // Section headers are reduced to their lowercased first word, so "[core]" and "[Core "x"]"
    // both switch into core. Any other section switches out.
    if (line[0] == '[') {
      while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
      std::string lower = base::ToLower(line);
      std::string_view name = lower;
      name = base::TrimSpace(name.substr(0, name.find(' ')));
      core = name == "core";
      continue;
    }
    size_t eq = line.find('=');
    if (!core || eq == std::string_view::npos) continue;
    // Keys compare case-insensitively, so excludesFile and excludesfile both match. The first
    // match in a core section is returned with its surrounding quotes stripped.
    if (base::AsciiLower(base::TrimSpace(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view v = base::TrimSpace(line.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

std::string expandHome(std::string_view path) {
  // Only "~" alone or followed by a separator is expanded. "~user/x", or a missing home, leaves
  // the path unchanged.
  if (path != "~" && !path.starts_with("~/") && !path.starts_with("~\\")) return std::string(path);
  std::string home = homeDir();
  if (home.empty()) return std::string(path);
  std::string_view rest = path.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return fileutil::JoinPath(home, rest);
}

WalkIgnorer::WalkIgnorer(std::string_view root) : root_(absClean(root)) {
  repoRoot_ = findRepoRoot(root_);
  if (repoRoot_.empty()) return;
  std::vector<std::string> lines;
  // Repository-level files are read with an empty dir, so their patterns stay as written, relative
  // to the repository root.
  auto add = [&](const std::string& file) {
    auto more = reanchorLines(readIgnoreLines(file), "");
    lines.insert(lines.end(), more.begin(), more.end());
  };
  // Read in the order global excludes, info/exclude, root .gitignore. Their lines are
  // concatenated, so a later file's patterns come after an earlier file's in the single matcher.
  if (std::string global = globalExcludesFile(); !global.empty()) add(global);
  add(repoRoot_ + "/.git/info/exclude");
  add(fileutil::JoinPath(repoRoot_, ".gitignore"));
  // The repository-root frame is always pushed, even when empty, and stays at the bottom of the
  // stack because skip never pops below two frames.
  push(repoRoot_, {}, std::move(lines));
  // This range includes root_ itself, which is why enter ignores the walk root: its .gitignore is
  // already loaded here. Each pushed frame inherits the patterns of the frame below.
  for (const auto& d : ancestorsBetween(repoRoot_, root_)) {
    push(d, topPatterns(),
         reanchorLines(readIgnoreLines(fileutil::JoinPath(d, ".gitignore")),
                       relSlash(repoRoot_, d)));
  }
  // Computed last because ignored needs the frames just built. When true, skip and enter do
  // nothing for this walk.
  disabled_ = isHiddenName(lastElement(root_)) || ignored(root_, true);
}

void WalkIgnorer::push(std::string dir, std::vector<std::string> inherited,
                       std::vector<std::string> lines) {
  // Intermediate directories without rules get no frame, so their parent's frame keeps applying.
  if (lines.empty() && dir != repoRoot_) return;
  Frame f{std::move(dir), std::move(inherited), nullptr};
  f.patterns.insert(f.patterns.end(), lines.begin(), lines.end());
  // The matcher is built once per frame from all accumulated patterns, so matching only ever
  // consults the top frame.
  if (!f.patterns.empty()) f.gi = std::make_shared<const GitIgnore>(f.patterns);
  frames_.push_back(std::move(f));
}

std::vector<std::string> WalkIgnorer::topPatterns() const {
  return frames_.empty() ? std::vector<std::string>{} : frames_.back().patterns;
}

void WalkIgnorer::enter(std::string_view dir) {
  if (disabled_ || repoRoot_.empty()) return;
  std::string d = absClean(dir);
  // The walk root's .gitignore was already read by the constructor.
  if (d == root_) return;
  auto lines =
      reanchorLines(readIgnoreLines(fileutil::JoinPath(d, ".gitignore")), relSlash(repoRoot_, d));
  if (lines.empty()) return;
  push(std::move(d), topPatterns(), std::move(lines));
}

bool WalkIgnorer::skip(std::string_view path, std::string_view name, bool isDir) {
  std::string p = absClean(path);
  while (frames_.size() >= 2 && !underDir(p, frames_.back().dir)) frames_.pop_back();
  // The walk root is never skipped, and neither is anything in a disabled walk. Outside a
  // repository the name rules below still apply, while ignored finds no frames.
  if (p == root_ || disabled_) return false;
  if (isHiddenName(name)) return true;
  if (isDir && isSkippedDir(name)) return true;
  return ignored(p, isDir);
}

bool WalkIgnorer::ignored(const std::string& abs, bool isDir) const {
  if (frames_.empty() || !frames_.back().gi) return false;
  // The walk's paths lie below the repository root: their relative path is a suffix.
  std::string rel = underDir(abs, repoRoot_) && isCleanAbs(abs) && isCleanAbs(repoRoot_)
                        ? abs.substr(std::min(abs.size(), repoRoot_.size() + (repoRoot_ != "/")))
                        : relSlash(repoRoot_, abs);
  // The repository root itself and anything outside it are never ignored.
  if (rel.empty() || rel == "." || rel.starts_with("..")) return false;
  const GitIgnore& gi = *frames_.back().gi;
  // Directories are tried with a trailing slash first, so that directory-only patterns such as
  // "build/" match them.
  if (isDir && gi.Match(rel + "/")) return true;
  return gi.Match(rel);
}

}  // namespace tarnwick::tool::builtin
