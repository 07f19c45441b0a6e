// Skill entries as install actions: reading and checking skill files, scanning a folder
// for skills, the copy, link and register actions with their risk, where an installed
// skill lives and what would conflict with it, copying a skill folder under a size limit,
// and checking afterwards that the skill store finds the skill.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "config/accessors.h"
#include "config/load.h"
#include "fileutil/path.h"
#include "fileutil/read.h"
#include "fileutil/replace.h"
#include "frontmatter/frontmatter.h"
#include "installsource/install_source.h"
#include "skill/skill.h"

namespace tarnwick::installsource {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// Holds the status from fstatat without following links, so a symlink reports as a link and is
// neither walked into nor copied by the S_ISDIR and S_ISREG tests.
struct dirEntry {
  std::string name;
  struct stat info {};
};

// The entries of dir in byte order of their names, with the status of each (links not
// followed).
std::expected<std::vector<dirEntry>, base::Error> listDir(const std::string& dir) {
  // O_DIRECTORY makes a path that is not a directory fail here at open rather than later.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(fileutil::PathError("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  // Until fdopendir succeeds the descriptor is still owned here and must be closed by hand; after
  // success, closedir closes it.
  if (!d) {
    int err = errno;
    ::close(fd);
    return base::Fail(fileutil::PathError("open", dir, err));
  }
  std::vector<dirEntry> out;
  base::Error failure;
  // readdir returns null both at the end and on error, so errno is cleared before each call, and a
  // non-zero errno after the loop marks a failed read.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    dirEntry de{name, {}};
    if (::fstatat(::dirfd(d), name.c_str(), &de.info, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = fileutil::PathError("lstat", fileutil::JoinPath(dir, name), errno);
      break;
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  if (!failure && errno != 0) failure = fileutil::PathError("readdirent", dir, errno);
  ::closedir(d);
  if (failure) return base::Fail(failure);
  // readdir order is unspecified. Sorting by byte order makes scans and copies visit entries the
  // same way on every run.
  std::sort(out.begin(), out.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

bool isGitDir(std::string_view name) { return base::AsciiLower(name) == ".git"; }

// For example, "deploy.md" gives "deploy", assuming extensionOf reports ".md".
std::string stem(std::string_view name) {
  name.remove_suffix(extensionOf(name).size());
  return std::string(name);
}

std::string afterLastSlash(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One pass of the skill scan: the candidates under dir, whose level below the scanned
// folder is level.
class skillScan {
 public:
  skillScan(std::string root, bool strict) : root_(std::move(root)), strict_(strict) {}

  // Walks depth first in sorted order. Subfolders past kMaxSkillScanDepth and any .git folder (in
  // any case) are skipped, and the first failure stops the whole scan. The candidate limit is
  // checked before every non-folder entry, so once found_ is full the next file of any kind fails
  // the scan.
  base::Status walk(const std::string& dir, int level) {
    auto entries = listDir(dir);
    if (!entries) return base::Fail(entries.error());
    for (const dirEntry& e : *entries) {
      std::string path = fileutil::JoinPath(dir, e.name);
      if (S_ISDIR(e.info.st_mode)) {
        if (level + 1 > kMaxSkillScanDepth || isGitDir(e.name)) continue;
        if (auto st = walk(path, level + 1); !st) return st;
        continue;
      }
      if (found_.size() >= kMaxSkillCandidates) {
        return base::Fail(invalidManifest(
            fmt::format("too many skills under {}; limit is {}", root_, kMaxSkillCandidates)));
      }
      if (S_ISREG(e.info.st_mode)) visitFile(dir, level, path, e.name);
    }
    return {};
  }

  // stable_sort keeps candidates of equal name in walk order. found_ is moved out, so it is left
  // empty or unspecified afterwards.
  std::vector<skillCandidate> take() {
    std::stable_sort(
        found_.begin(), found_.end(),
        [](const skillCandidate& a, const skillCandidate& b) { return a.Name < b.Name; });
    return std::move(found_);
  }

 private:
  // A file directly in dir, which lies at level below the scanned folder.
  void visitFile(const std::string& dir, int level, const std::string& path,
                 const std::string& name) {
    // Only .md files (in any case) are read. A file that fails to read or parse is left out
    // quietly rather than failing the scan.
    if (base::AsciiLower(extensionOf(name)) != ".md") return;
    if (base::AsciiLower(name) == base::AsciiLower(kSkillFile)) {
      // A SKILL.md stands for its folder; the scanned folder itself is no skill of it.
      if (level == 0 || level > kMaxSkillScanDepth) return;
      // The folder name is the fallback skill name. For example, tools/deploy/SKILL.md without a
      // name field becomes deploy, with RootPath tools.
      auto c = readSkillFile(path, afterLastSlash(dir), strict_);
      if (!c) return;
      c->IsDir = true;
      c->SourcePath = dir;
      c->RootPath = fileutil::DirName(dir);
      found_.push_back(std::move(*c));
      return;
    }
    // A loose .md file is its own skill, named after its stem and rooted in its folder; IsDir is
    // not set here.
    auto c = readSkillFile(path, stem(name), strict_);
    if (!c) return;
    c->RootPath = dir;
    found_.push_back(std::move(*c));
  }

  std::string root_;
  bool strict_;
  std::vector<skillCandidate> found_;
};

// Copies one regular file into a new file at target; the bytes copied.
std::expected<uint64_t, base::Error> copyNewFile(const std::string& src, const std::string& target,
                                                 uint64_t limit) {
  auto in = fileutil::OpenRegularFile(src);
  if (!in) return base::Fail(in.error());
  if (auto st = fileutil::MkdirAll(fileutil::DirName(target)); !st) return base::Fail(st.error());
  // O_EXCL makes the copy fail rather than overwrite an existing file. limit is what is left of
  // the folder budget for this file.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return base::Fail(fileutil::PathError("open", target, errno));
  uint64_t copied = 0;
  base::Error failure;
  char buf[64 * 1024];
  for (;;) {
    auto n = in->ReadFull(buf, sizeof buf);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    copied += *n;
    // A file that grew after it was counted may not carry the copy past the limit.
    if (copied > limit) {
      failure = invalidManifest(fmt::format("skill directory exceeds {} bytes", kMaxSkillDirBytes));
      break;
    }
    if (!fileutil::WriteAll(out, std::string_view(buf, *n))) {
      failure = fileutil::PathError("write", target, errno);
      break;
    }
    // A short read is taken as the end of the file, which saves one more read.
    if (*n < sizeof buf) break;
  }
  ::close(out);
  if (failure) return base::Fail(failure);
  return copied;
}

// total_ sums the sizes of regular files across the whole recursion, so kMaxSkillDirBytes limits
// the tree as a whole, not each folder.
class dirCopy {
 public:
  base::Status copy(const std::string& src, const std::string& dst) {
    if (auto st = fileutil::MkdirAll(dst); !st) return st;
    auto entries = listDir(src);
    if (!entries) return base::Fail(entries.error());
    for (const dirEntry& e : *entries) {
      std::string from = fileutil::JoinPath(src, e.name);
      std::string to = fileutil::JoinPath(dst, e.name);
      if (S_ISDIR(e.info.st_mode)) {
        if (isGitDir(e.name)) continue;
        if (auto st = copy(from, to); !st) return st;
        continue;
      }
      // Symlinks, devices and other non-regular entries are not copied.
      if (!S_ISREG(e.info.st_mode)) continue;
      // Size is counted from fstatat before copying. For example, with a budget of 100 and 60
      // bytes already counted, a 50-byte file fails here. A 30-byte file is copied with a limit of
      // 40, which catches growth since the fstatat.
      total_ += static_cast<uint64_t>(e.info.st_size);
      if (total_ > kMaxSkillDirBytes) {
        return base::Fail(
            invalidManifest(fmt::format("skill directory exceeds {} bytes", kMaxSkillDirBytes)));
      }
      uint64_t before = total_ - static_cast<uint64_t>(e.info.st_size);
      auto n = copyNewFile(from, to, kMaxSkillDirBytes - before);
      if (!n) return base::Fail(n.error());
    }
    return {};
  }

 private:
  uint64_t total_ = 0;
};

}  // namespace

std::expected<skillCandidate, base::Error> parseSkillContent(std::string_view text,
                                                             std::string_view fallbackName,
                                                             std::string_view sourcePath,
                                                             bool strict) {
  std::string content;
  content.reserve(text.size());
  // A CRLF pair becomes LF and a leading UTF-8 byte order mark is dropped before front matter is
  // split; a lone CR is kept. Content keeps this normalised text.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    content += text[i];
  }
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  frontmatter::Document doc = frontmatter::Split(content);
  auto meta = [&](const char* key) {
    auto it = doc.Meta.find(key);
    return it == doc.Meta.end() ? std::string() : it->second;
  };
  // The name field wins over fallbackName; both are trimmed. The result must pass
  // config::IsValidSkillName even when strict is false.
  std::string name(base::TrimSpace(meta("name")));
  if (name.empty()) name = std::string(base::TrimSpace(fallbackName));
  if (!config::IsValidSkillName(name)) {
    return base::Fail(invalidManifest(
        fmt::format("skill {} at {} has an invalid name", base::GoQuote(name), sourcePath)));
  }
  std::string description = collapseSpaces(meta("description"));
  // strict only adds the description and non-empty body checks. With strict false, a file with
  // neither is still accepted.
  if (strict && description.empty()) {
    return base::Fail(invalidManifest(fmt::format(
        "skill {} at {} is missing description frontmatter", base::GoQuote(name), sourcePath)));
  }
  if (strict && base::TrimSpace(doc.Body).empty()) {
    return base::Fail(invalidManifest(
        fmt::format("skill {} at {} has an empty body", base::GoQuote(name), sourcePath)));
  }
  skillCandidate c;
  c.Name = std::move(name);
  c.Description = std::move(description);
  c.SourcePath = std::string(sourcePath);
  c.Content = std::move(content);
  return c;
}

std::expected<skillCandidate, base::Error> readSkillFile(const std::string& path,
                                                         std::string_view fallbackName,
                                                         bool strict) {
  // A skill file is installed whole, so one longer than a downloaded one may be is refused
  // rather than cut; the bound also keeps a scan's candidates from holding unbounded text.
  auto content = fileutil::ReadRegularFile(path, kMaxFetchBytes + 1);
  // Reading one byte past the limit lets a file of exactly kMaxFetchBytes pass, while anything
  // larger is caught without reading it all.
  if (!content) return base::Fail(content.error());
  if (content->Text.size() > kMaxFetchBytes) {
    return base::Fail(
        base::NewError(fmt::format("read {}: file exceeds {} bytes", path, kMaxFetchBytes)));
  }
  auto c = parseSkillContent(content->Text, fallbackName, path, strict);
  if (c) c->SourcePath = path;
  return c;
}

std::expected<std::vector<skillCandidate>, base::Error> scanSkillRoot(const std::string& dir,
                                                                      bool strict) {
  skillScan scan(dir, strict);
  if (auto st = scan.walk(dir, 0); !st) return base::Fail(st.error());
  return scan.take();
}

// Counts the slashes of the cleaned path, plus one. For example, "a/b/c" gives 3, and "" or "."
// gives 0.
int pathDepth(std::string_view rel) {
  if (rel.empty() || rel == ".") return 0;
  std::string clean = fileutil::CleanPath(rel);
  return static_cast<int>(std::count(clean.begin(), clean.end(), '/')) + 1;
}

base::Status copyDir(const std::string& src, const std::string& dst) {
  dirCopy c;
  return c.copy(src, dst);
}

// O_EXCL refuses an existing file. errno is saved before close, so close cannot replace the write
// error that is reported.
base::Status writeNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fileutil::PathError("open", path, errno));
  bool ok = fileutil::WriteAll(fd, bytes);
  int err = errno;
  ::close(fd);
  if (!ok) return base::Fail(fileutil::PathError("write", path, err));
  return {};
}

// Risk starts at low for copy and medium for link. Copying a folder raises low to medium, and a
// link whose source is an absolute path outside home_ and root_ becomes high. For example, linking
// "/opt/x" with root "/w" gives high with two reasons.
action installSourceTool::skillAction(std::string_view mode, const request& req,
                                      const skillCandidate& c) const {
  action a;
  a.Kind = "skill";
  a.Action = mode == "link" ? "link_skill" : "copy_skill";
  a.Name = c.Name;
  a.Source = c.SourcePath;
  // Failures of the paths show again when the action is applied.
  if (auto p = skillCanonicalPath(c.Name, req.Scope)) {
    a.Target = *p;
    a.CanonicalPath = *p;
  }
  a.ConfigPath = configPath(req.Scope);
  a.Scope = req.Scope;
  a.Mode = std::string(mode);
  a.Skills = {c.Name};
  a.SkillCount = 1;
  a.Layout = "canonical_dir";
  if (auto r = skillInstallRoot(req.Scope)) a.InstallRoot = *r;
  if (mode == "link") {
    a.RiskLevel = "medium";
    a.RiskReasons.push_back("symlink to a foreign path");
  } else {
    a.RiskLevel = "low";
  }
  if (c.IsDir && mode == "copy") {
    if (a.RiskLevel == "low") a.RiskLevel = "medium";
    a.RiskReasons.push_back("copy of a directory");
  }
  if (mode == "link" && !isLinkTargetSafe(c.SourcePath, home_, root_)) {
    a.RiskLevel = "high";
    a.RiskReasons.push_back("link target is an absolute path outside the project or home root");
  }
  // The candidate rides along on the action for applying; publicCopy strips it before the action
  // is shown.
  a.skill = c;
  return a;
}

// Source, Target and InstallRoot are all the root. Skills and SkillCount follow names as given.
action installSourceTool::skillRootAction(const std::string& root,
                                          const std::vector<std::string>& names,
                                          const request& req) const {
  action a;
  a.Kind = "skill";
  a.Action = "register_skill_root";
  a.RiskLevel = "medium";
  a.RiskReasons = {"adds a new skill root to the active config"};
  a.Source = root;
  a.Target = root;
  a.ConfigPath = configPath(req.Scope);
  a.Scope = req.Scope;
  a.Mode = "register";
  a.Skills = names;
  a.SkillCount = static_cast<int>(names.size());
  a.Layout = "registered_root";
  a.InstallRoot = root;
  return a;
}

// Global scope needs a home directory and gives home_/.tarnwick/skills; any other scope gives
// root_/.tarnwick/skills.
std::expected<std::string, base::Error> installSourceTool::skillInstallRoot(
    std::string_view scope) const {
  if (scope == "global") {
    if (home_.empty()) {
      return base::Fail(
          newErr(ErrSourceNotReadable(), "global skill install requires a home directory"));
    }
    return fileutil::JoinPath(fileutil::JoinPath(home_, ".tarnwick"), "skills");
  }
  return fileutil::JoinPath(fileutil::JoinPath(root_, ".tarnwick"), "skills");
}

// For example, name deploy in project scope with root_ "/w" gives
// "/w/.tarnwick/skills/deploy/SKILL.md". An invalid name fails before any path is built.
std::expected<std::string, base::Error> installSourceTool::skillCanonicalPath(
    std::string_view name, std::string_view scope) const {
  if (!config::IsValidSkillName(name)) {
    return base::Fail(invalidManifest(fmt::format("invalid skill name {}", base::GoQuote(name))));
  }
  auto root = skillInstallRoot(scope);
  if (!root) return root;
  return fileutil::JoinPath(fileutil::JoinPath(*root, name), kSkillFile);
}

// The three paths an install of name would collide with. For example: skills/deploy,
// skills/deploy/SKILL.md, and skills/deploy.md beside the folder.
std::expected<std::array<std::string, 3>, base::Error> installSourceTool::skillConflictTargets(
    std::string_view name, std::string_view scope) const {
  auto canonical = skillCanonicalPath(name, scope);
  if (!canonical) return base::Fail(canonical.error());
  std::string dir = fileutil::DirName(*canonical);
  std::string file = fileutil::JoinPath(fileutil::DirName(dir), std::string(name) + ".md");
  return std::array<std::string, 3>{dir, *canonical, file};
}

// Builds a skill store from the config at scope's config path and reads name back. Lines the store
// writes to Stderr are collected and added as one warning.
base::Status installSourceTool::verifySkill(std::string_view scope, std::string_view name,
                                            action& a) const {
  config::Config cfg = config::LoadForEdit(configPath(scope));
  std::string warnings;
  skill::StoreOptions opts;
  opts.HomeDir = home_;
  opts.ProjectRoot = root_;
  opts.CustomPaths = cfg.SkillCustomPaths();
  opts.Stderr = [&warnings](std::string_view line) {
    warnings += line;
    if (!line.ends_with('\n')) warnings += '\n';
  };
  auto store = skill::New(std::move(opts));
  std::optional<skill::Skill> found = store->Read(name);
  // A built-in of the same name is not the installed skill.
  if (!found || found->Path == skill::kBuiltinPath) {
    return base::Fail(newErr(ErrSourceNotReadable(), "skill {} is installed but not discoverable",
                             base::GoQuote(name)));
  }
  a.Discoverable = true;
  a.CanonicalPath = found->Path;
  // Indexed is set only when List also returns the name, which is a separate test from Read
  // finding it.
  for (const auto& s : store->List()) {
    if (s.Name == name) a.Indexed = true;
  }
  if (base::TrimSpace(found->Description).empty()) {
    a.Warnings.push_back(fmt::format(
        "skill {} has no description frontmatter; it is installed but the skills index will use "
        "a placeholder",
        base::GoQuote(name)));
  }
  if (std::string_view w = base::TrimSpace(warnings); !w.empty()) a.Warnings.emplace_back(w);
  return {};
}

}  // namespace tarnwick::installsource
