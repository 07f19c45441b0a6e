/*
 * Finds skill playbooks on disk and turns them into Skill values. Roots lists candidate folders in
 * priority order (project convention folders, then custom paths, then global ones under home) and
 * drops excluded ones. List walks each healthy root with scanDir, which recurses down to maxDepth_
 * and asks readEntry to recognise a flat ".md" file or a folder holding SKILL.md. parse reads the
 * front matter and folds in reference files, with project-scope paths passing through admit before
 * any read. The first skill seen for a name wins, built-ins come last, and CreateWithContent
 * writes new folder skills.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.h"
#include "config/accessors.h"
#include "config/paths.h"
#include "config/setters.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "frontmatter/frontmatter.h"
#include "instruction/instruction.h"
#include "skill/skill.h"
#include "skill/skill_file.h"

namespace tarnwick::skill {
namespace {

// A skill file or reference larger than this is not read: playbooks are prompts, and a
// huge file would only flood the model's context.
constexpr size_t kMaxSkillFileBytes = 1 << 20;
// References stop being folded into a body once it would pass this size.
constexpr size_t kMaxBodyBytes = 4 << 20;

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Keeps the first occurrence and the original order: ["a", "b", "a"] gives ["a", "b"]. The vector
// is taken by value so that its strings can be moved out.
std::vector<std::string> dedupePaths(std::vector<std::string> paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string& p : paths) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

// Names are stored as config::SkillNameKey keys and disabledName looks them up through the same
// function, so both sides compare in one form. A name whose key is empty is dropped.
std::set<std::string> disabledNameSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    std::string key = config::SkillNameKey(n);
    if (!key.empty()) out.insert(std::move(key));
  }
  return out;
}

std::string workingDir() {
  // Empty when the absolute path cannot be determined; relative custom paths then resolve against
  // an empty base.
  auto abs = fileutil::AbsPath(".");
  return abs ? *abs : std::string();
}

// The folder resolved through symbolic links and cleaned; the cleaned path when that fails.
std::string resolvedDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return fileutil::CleanPath(buf);
  return fileutil::CleanPath(dir);
}

bool isDir(const struct stat& st) { return S_ISDIR(st.st_mode); }

void writeStderr(std::string_view line) {
  // One write call per line, so lines of concurrent writers never interleave.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An interrupted write is retried. A partial write continues with the rest of the line, and an
    // error or zero-byte write abandons the line silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Splits on commas, trims each item and drops empty ones: " read_file, ,grep," gives ["read_file",
// "grep"]. The <= lets the segment after the last comma be read; an empty value yields no tools.
std::vector<std::string> parseAllowedTools(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = base::TrimSpace(value.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::string metaValue(const std::map<std::string, std::string>& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// The skill runs as a subagent when any of three keys says so: runas is exactly "subagent"
// (case-sensitive), context is "fork" in any case, or agent has any non-empty value. Otherwise it
// runs inline.
std::string parseRunAs(const std::map<std::string, std::string>& meta) {
  bool sub = base::TrimSpace(metaValue(meta, "runas")) == kRunAsSubagent ||
             base::AsciiLower(base::TrimSpace(metaValue(meta, "context"))) == "fork" ||
             !base::TrimSpace(metaValue(meta, "agent")).empty();
  return std::string(sub ? kRunAsSubagent : kRunAsInline);
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The text of a file folded into a body: bounded, only regular files.
std::optional<std::string> readSkillText(const std::string& path) {
  // A read that hit the size cap counts as a failure, so an oversized file is skipped entirely
  // rather than loaded cut off.
  auto content = fileutil::ReadRegularFile(path, kMaxSkillFileBytes);
  if (!content || content->Truncated) return std::nullopt;
  return std::move(content->Text);
}

// Only the SKILL.md of a folder skill gains references; a flat ".md" skill keeps its body.
// Non-folder ".md" entries of references/ are taken in byte order, each admitted, read and
// trimmed. A reference that would push the body past kMaxBodyBytes is skipped, but a smaller one
// after it may still fit.
std::string loadBodyWithReferences(const std::string& path, std::string body,
                                   const std::function<std::string(const std::string&)>& admit) {
  if (baseName(path) != "SKILL.md") return body;
  std::string refs = fileutil::JoinPath(fileutil::DirName(path), "references");
  std::vector<std::string> names;
  for (const DirEntry& e : listDir(refs)) {
    if (e.isDir || !hasMarkdownExt(e.name)) continue;
    names.push_back(e.name);
  }
  for (const std::string& name : names) {
    std::string ref = admit(fileutil::JoinPath(refs, name));
    if (ref.empty()) continue;
    auto text = readSkillText(ref);
    if (!text) continue;
    std::string_view trimmed = base::TrimSpace(*text);
    if (trimmed.empty()) continue;
    // hasMarkdownExt guarantees the last three characters are ".md" in some case, so dropping
    // three strips it: "api.MD" gets the heading "## Reference: api".
    std::string section = "\n\n## Reference: " + name.substr(0, name.size() - 3) + "\n\n";
    if (body.size() + section.size() + trimmed.size() > kMaxBodyBytes) continue;
    body += section;
    body += trimmed;
  }
  return body;
}

}  // namespace

// lstat is used so that a link to a folder is not reported as a folder, and a failed lstat also
// leaves isDir false. Sorting makes the scan order, and with it which duplicate name wins inside
// one root, deterministic.
std::vector<DirEntry> listDir(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), false};
    struct stat st {};
    if (::lstat(fileutil::JoinPath(dir, name).c_str(), &st) == 0) entry.isDir = isDir(st);
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool hasMarkdownExt(std::string_view name) {
  // "notes.MD" and ".md" both match; "readme" and "x.mdx" do not.
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::AsciiLower(name.substr(dot)) == ".md";
}

std::string_view dropBOM(std::string_view text) {
  if (hasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

bool IsValidName(std::string_view name) { return config::IsValidSkillName(name); }

// For example, 0 gives 3, -2 gives 1 and 9 gives 5.
int normalizeMaxDepth(int depth) {
  if (depth == 0) return 3;
  return std::clamp(depth, 1, 5);
}

std::vector<std::string> resolveCustomPaths(const std::vector<std::string>& paths,
                                            std::string_view base, std::string_view home) {
  std::vector<std::string> out;
  for (const std::string& raw : paths) {
    std::string p(base::TrimSpace(raw));
    if (p.empty()) continue;
    // Only "~", "~/…" and "~\…" are expanded, against home; "~user" is left as a relative path and
    // joined to base. With base /p, "docs/skills" becomes /p/docs/skills.
    if (p == "~") {
      p = std::string(home);
    } else if (hasPrefix(p, "~/") || hasPrefix(p, "~\\")) {
      p = fileutil::JoinPath(home, p.substr(2));
    }
    if (!fileutil::IsAbsPath(p)) p = fileutil::JoinPath(base, p);
    out.push_back(fileutil::CleanPath(p));
  }
  return out;
}

std::string pathStatus(const std::string& dir) {
  struct stat st {};
  // stat follows links. A missing path reports missing, any other stat failure reports unreadable,
  // and a folder that opendir cannot open is also unreadable.
  if (::stat(dir.c_str(), &st) != 0) {
    return std::string(errno == ENOENT ? kPathMissing : kPathUnreadable);
  }
  if (!isDir(st)) return std::string(kPathNotDirectory);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::string(kPathUnreadable);
  ::closedir(d);
  return std::string(kPathOK);
}

bool shouldSkipScanDir(std::string_view name) {
  // The "." test also catches "." and "..". The other names are compared case-insensitively, so
  // "Assets" is skipped too.
  if (hasPrefix(name, ".")) return true;
  std::string lower = base::AsciiLower(name);
  return lower == "assets" || lower == "scripts" || lower == "references" ||
         lower == "node_modules";
}

std::string stubBody(std::string_view name) {
  return fmt::format(
      "---\n"
      "name: {0}\n"
      "description: One-liner — what does this skill do?\n"
      "---\n"
      "\n"
      "# {0}\n"
      "\n"
      "Replace this body with the playbook the model should follow when this skill is "
      "invoked.\n"
      "\n"
      "Tips:\n"
      "- Reference tools by name (bash, edit_file, grep, read_file, ...).\n"
      "- Add `runAs: subagent` to the front matter to spawn an isolated subagent loop.\n"
      "- Add `allowed-tools: read_file, grep` to scope a subagent's tools.\n",
      name);
}

// The project root is made absolute when possible. Custom and excluded paths resolve against it,
// or against the working directory when there is no project. Excluded paths are canonicalised with
// config::CanonicalSkillPath so that Roots can compare them in the same form.
Store::Store(StoreOptions opts) {
  homeDir_ = opts.HomeDir.empty() ? config::HomeDir() : opts.HomeDir;
  std::string base;
  if (!opts.ProjectRoot.empty()) {
    auto abs = fileutil::AbsPath(opts.ProjectRoot);
    projectRoot_ = abs ? *abs : opts.ProjectRoot;
    base = projectRoot_;
  } else {
    base = workingDir();
  }
  customPaths_ = dedupePaths(resolveCustomPaths(opts.CustomPaths, base, homeDir_));
  for (const std::string& p : dedupePaths(resolveCustomPaths(opts.ExcludedPaths, base, homeDir_))) {
    excludedPaths_.insert(config::CanonicalSkillPath(p));
  }
  disabled_ = disabledNameSet(opts.DisabledNames);
  maxDepth_ = normalizeMaxDepth(opts.MaxDepth);
  disableBuiltins_ = opts.DisableBuiltins;
  trustedProject_ = opts.TrustedProject;
  if (!projectRoot_.empty()) projectTree_ = instruction::ProjectTree(projectRoot_);
  // An empty writer falls back to writeStderr.
  stderr_ = opts.Stderr ? std::move(opts.Stderr) : WarningWriter(writeStderr);
}

std::shared_ptr<Store> New(StoreOptions opts) { return std::make_shared<Store>(std::move(opts)); }

std::vector<Root> Store::Roots() const {
  std::vector<Root> candidates;
  auto conventionRoots = [&](const std::string& base, std::string_view scope) {
    for (std::string_view dir : config::kConventionDirs) {
      // Each convention folder yields <base>/<dir>/skills.
      candidates.push_back(
          Root{fileutil::JoinPath(fileutil::JoinPath(base, dir), "skills"), std::string(scope)});
    }
  };
  if (!projectRoot_.empty()) conventionRoots(projectRoot_, kScopeProject);
  for (const std::string& p : customPaths_)
    candidates.push_back(Root{p, std::string(kScopeCustom)});
  // Without a known home directory there are no global roots (rather than folders that
  // would resolve against the working directory).
  if (!homeDir_.empty()) conventionRoots(homeDir_, kScopeGlobal);

  std::vector<Root> out;
  for (Root& r : candidates) {
    if (excludedPaths_.contains(config::CanonicalSkillPath(r.Dir))) continue;
    // The priority is the position among kept roots, so excluded roots use up no number and the
    // first kept root is 0. The status is probed again on every call.
    r.Priority = static_cast<int>(out.size());
    r.Status = pathStatus(r.Dir);
    out.push_back(std::move(r));
  }
  return out;
}

bool Store::disabledName(std::string_view name) const {
  return disabled_.contains(config::SkillNameKey(name));
}

std::string Store::admit(const std::string& path, std::string_view scope) const {
  if (scope != kScopeProject) return path;
  return instruction::AdmitProjectFile(path, projectTree_, trustedProject_);
}

void Store::warn(std::string_view line) const {
  std::lock_guard lock(*warnMu_);
  stderr_(line);
}

std::vector<Skill> Store::List() const {
  std::vector<Skill> kept;
  std::set<std::string> names;
  // Roots arrive in priority order and keep rejects names already taken, so project skills shadow
  // custom ones, which shadow global ones, which shadow built-ins. A disabled name is dropped at
  // every level.
  auto keep = [&](Skill s) {
    if (disabledName(s.Name) || names.contains(s.Name)) return;
    names.insert(s.Name);
    kept.push_back(std::move(s));
  };
  for (const Root& r : Roots()) {
    if (r.Status != kPathOK) continue;
    // Each root gets its own visited set, so a folder reachable from two roots is scanned once for
    // each.
    Visited visited;
    std::vector<Skill> found;
    scanDir(r.Dir, r.Scope, 1, visited, found);
    for (Skill& s : found) keep(std::move(s));
  }
  if (!disableBuiltins_) {
    for (Skill& s : builtinSkills()) keep(std::move(s));
  }
  // Sorting only fixes the output order; discovery order has already decided which copy of a name
  // was kept.
  std::sort(kept.begin(), kept.end(),
            [](const Skill& a, const Skill& b) { return a.Name < b.Name; });
  return kept;
}

std::optional<Skill> Store::Read(std::string_view name) const {
  // Invalid or disabled names return at once without walking the roots; otherwise every call lists
  // everything again and matches the name byte for byte.
  if (!IsValidName(name) || disabledName(name)) return std::nullopt;
  for (Skill& s : List()) {
    if (s.Name == name) return std::move(s);
  }
  return std::nullopt;
}

void Store::scanDir(const std::string& dir, std::string_view scope, int depth, Visited& visited,
                    std::vector<Skill>& out) const {
  // Keys are real paths, so a link loop or a second route to the same folder within this root is
  // scanned only once.
  if (!visited.insert(resolvedDir(dir)).second) return;
  for (const DirEntry& e : listDir(dir)) {
    if (auto s = readEntry(dir, scope, e.name)) {
      // A skill found directly in the root is kept even without a description; deeper ones need a
      // non-blank description. An entry that is a skill is never descended into.
      if (depth == 1 || !base::TrimSpace(s->Description).empty()) out.push_back(std::move(*s));
      continue;
    }
    // With maxDepth_ 3, the root is depth 1 and folders at depths 2 and 3 are scanned, but none
    // below them.
    if (depth >= maxDepth_ || shouldSkipScanDir(e.name)) continue;
    // Folders, and links to folders, are descended into.
    struct stat st {};
    std::string path = fileutil::JoinPath(dir, e.name);
    // stat follows links, so linked folders are descended into, and a project folder is entered
    // only when admit allows it.
    if (::stat(path.c_str(), &st) == 0 && isDir(st) && !admit(path, scope).empty()) {
      scanDir(path, scope, depth + 1, visited, out);
    }
  }
}

std::optional<Skill> Store::readEntry(const std::string& dir, std::string_view scope,
                                      const std::string& name) const {
  std::string path = fileutil::JoinPath(dir, name);
  struct stat st {};
  // A flat skill is a regular ".md" file named by its stem before the last dot ("a.b.md" gives
  // "a.b"). A folder skill is a validly named folder whose SKILL.md passes stat. Anything else
  // returns nothing, so scanDir may descend.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // links: the target's kind
  if (S_ISREG(st.st_mode) && hasMarkdownExt(name)) {
    std::string stem = name.substr(0, name.rfind('.'));
    if (!IsValidName(stem)) return std::nullopt;
    return parse(path, stem, scope);
  }
  if (isDir(st) && IsValidName(name)) {
    std::string file = fileutil::JoinPath(path, "SKILL.md");
    struct stat fst {};
    if (::stat(file.c_str(), &fst) != 0) return std::nullopt;
    return parse(file, name, scope);
  }
  return std::nullopt;
}

std::optional<Skill> Store::parse(const std::string& path, std::string_view defaultName,
                                  std::string_view scope) const {
  // admit may hand back the resolved path to read from, while Path keeps the path found and
  // references are looked for beside it.
  std::string source = admit(path, scope);
  if (source.empty()) return std::nullopt;
  auto text = readSkillText(source);
  if (!text) return std::nullopt;
  frontmatter::Document doc = frontmatter::Split(dropBOM(*text));
  Skill s;
  std::string name = metaValue(doc.Meta, "name");
  // A name in the front matter wins only when it is valid; otherwise the file stem or folder name
  // is used.
  s.Name = !name.empty() && IsValidName(name) ? name : std::string(defaultName);
  s.Description = std::string(base::TrimSpace(metaValue(doc.Meta, "description")));
  if (s.Description.empty()) {
    warn(
        fmt::format("warning: skill {} at {} has no description: — it will load but won't "
                    "appear in the skills index\n",
                    base::GoQuote(s.Name), path));
  }
  s.Body = loadBodyWithReferences(path, std::string(base::TrimSpace(doc.Body)),
                                  [&](const std::string& ref) { return admit(ref, scope); });
  s.Scope = std::string(scope);
  s.Path = path;
  s.AllowedTools = parseAllowedTools(metaValue(doc.Meta, "allowed-tools"));
  s.RunAs = parseRunAs(doc.Meta);
  s.Model = std::string(base::TrimSpace(metaValue(doc.Meta, "model")));
  s.Effort = std::string(base::TrimSpace(metaValue(doc.Meta, "effort")));
  return s;
}

std::expected<std::string, base::Error> Store::Create(std::string_view name,
                                                      std::string_view scope) const {
  return CreateWithContent(name, scope, stubBody(name));
}

std::expected<std::string, base::Error> Store::CreateWithContent(std::string_view name,
                                                                 std::string_view scope,
                                                                 std::string_view content) const {
  if (!IsValidName(name)) {
    return base::Fail(base::NewError(fmt::format(
        "invalid skill name {} — use letters, digits, '_', '-', '.'", base::GoQuote(name))));
  }
  std::string base;
  // Any scope other than project, including custom, writes under the home directory.
  if (scope == kScopeProject) {
    if (projectRoot_.empty()) {
      return base::Fail(
          base::NewError("project scope requires a workspace — run from a project directory, "
                         "or use global scope"));
    }
    base = projectRoot_;
  } else {
    if (homeDir_.empty()) {
      return base::Fail(
          base::NewError("global scope requires a home directory — set HOME, or use project "
                         "scope"));
    }
    base = homeDir_;
  }
  std::string target = fileutil::JoinPath(base, ".tarnwick/skills");
  auto exists = [&](const std::string& p) {
    return base::Fail(
        base::NewError(fmt::format("skill {} already exists at {}", base::GoQuote(name), p)));
  };
  struct stat st {};
  // Both the flat and the folder form are checked, so a name already used in either form is
  // refused.
  std::string flat = fileutil::JoinPath(target, std::string(name) + ".md");
  if (::stat(flat.c_str(), &st) == 0) return exists(flat);
  std::string folder = fileutil::JoinPath(target, name);
  std::string file = fileutil::JoinPath(folder, "SKILL.md");
  if (::stat(file.c_str(), &st) == 0) return exists(file);

  if (auto made = fileutil::MkdirAll(folder); !made) return base::Fail(made.error());
  // O_EXCL reports a SKILL.md that appears between the stat check and this open as already
  // existing, rather than overwriting it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return exists(file);
    return base::Fail(fileutil::PathError("open", file, errno));
  }
  bool ok = fileutil::WriteAll(fd, content);
  // errno is saved right after writing, before close can change it. A close failure is reported
  // only when the write itself succeeded.
  int writeErr = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    writeErr = errno;
  }
  if (!ok) return base::Fail(fileutil::PathError("write", file, writeErr));
  return file;
}

}  // namespace tarnwick::skill
