// The skill manager's record: filtering, cursors, the on/off maps, the source rows and
// what deleting a skill may remove.
#include "cli/chat/skill_picker.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

namespace {

namespace fs = std::filesystem;

// Project and any scope not listed here rank 0, so they sort first and mix by name; custom is 1,
// global 2 and built-in 3.
int scopeRank(std::string_view scope) {
  if (scope == skill::kScopeCustom) return 1;
  if (scope == skill::kScopeGlobal) return 2;
  if (scope == skill::kScopeBuiltin) return 3;
  return 0;
}

// lexically_normal keeps a trailing separator ("a/./b/" becomes "a/b/"), so the loop strips it to
// "a/b" and two cleaned spellings of one folder compare equal; a lone "/" is kept as it is.
std::string cleanPath(std::string_view p) {
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// Whether path is dir or lies below it (both cleaned).
bool underOrAt(const std::string& path, const std::string& dir) {
  // The prefix ends in '/' so a sibling that shares the start of the name ("/r/skills-old" against
  // "/r/skills") is not taken as inside; a dir of "/" already ends in '/', so every absolute path
  // counts as under it.
  if (path == dir) return true;
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  return path.starts_with(prefix);
}

// A path with every link on the way resolved, as far as it exists; the rest kept as
// written. Empty for an empty path.
std::string resolved(const std::string& p) {
  // When making the path absolute or resolving it reports an error, the cleaned input is returned
  // as written instead.
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? cleanPath(p) : cleanPath(r.string());
}

// path with the links of its parent folders resolved, its own last element kept as it is:
// what removing path would actually remove.
std::string resolvedExceptLast(const std::string& p) {
  const fs::path path(p);
  // With no parent, or with an empty last element (a trailing slash), the whole path is resolved.
  // Otherwise only the parent is resolved: for "/r/skills/link", where link is a symbolic link,
  // the result still ends in "link", because removal deletes the link and not what it points at.
  if (!path.has_parent_path() || path.filename().empty()) return resolved(p);
  return cleanPath((fs::path(resolved(path.parent_path().string())) / path.filename()).string());
}

// The target is checked twice, with its last element kept and fully resolved, so a link that
// points at a root is refused as well as the root itself. Equality with any root refuses at once,
// even when that root lies inside another one. Empty roots are skipped, and with no usable root
// the answer is false.
bool strictlyInsideARoot(const std::string& target, const std::vector<std::string>& roots) {
  const std::string t = resolvedExceptLast(target);
  bool inside = false;
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    const std::string r = resolved(root);
    if (t == r || resolved(target) == r) return false;
    if (underOrAt(t, r)) inside = true;
  }
  return inside;
}

}  // namespace

// When lo > hi the result is lo.
int clampInt(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// Example: cursor 5 with count 3 gives 2, and cursor -1 gives 0.
int clampSel(int cursor, int count) { return count <= 0 ? 0 : clampInt(cursor, 0, count - 1); }

// Being stable, skills of equal rank and name keep the order they came in.
std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> list) {
  std::stable_sort(list.begin(), list.end(), [](const skill::Skill& a, const skill::Skill& b) {
    const int ra = scopeRank(a.Scope), rb = scopeRank(b.Scope);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
  return list;
}

// Each root first gets a row with no skills counted and both flags false.
std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& sorted) {
  std::vector<skillRootLine> out;
  for (const skill::Root& r : roots) out.push_back(skillRootLine{r.Dir, r.Scope, r.Status, 0, false, false});
  int builtins = 0;
  // Built-in skills are only counted here, for the row added at the end. Every other skill counts
  // once, in the first row of its own scope whose cleaned folder plus "/" starts its cleaned path;
  // a skill that matches no row is not counted.
  for (const skill::Skill& s : sorted) {
    if (s.Scope == skill::kScopeBuiltin) {
      ++builtins;
      continue;
    }
    const std::string path = cleanPath(s.Path);
    for (skillRootLine& row : out) {
      if (row.scope == s.Scope && path.starts_with(cleanPath(row.dir) + "/")) {
        ++row.skills;
        break;
      }
    }
  }
  // Only custom rows count as configured, and every other row is diagnostic, so visibleRoots hides
  // project and global rows while they hold no skills.
  for (skillRootLine& row : out) {
    row.configured = row.scope == skill::kScopeCustom;
    row.diagnostic = !row.configured;
  }
  // The built-in row's dir is catalogue text and not a folder, which is why rootDirs leaves it
  // out.
  if (builtins > 0) {
    out.push_back(skillRootLine{std::string(i18n::Active().SkillPickerBuiltinSource), std::string(skill::kScopeBuiltin),
                                std::string(skill::kPathOK), builtins, false, true});
  }
  return out;
}

// The built-in row holds every built-in skill whatever its path. Other rows match by scope and by
// path at or under the folder. Unlike the counting in skillRootLines, a skill under two nested
// roots of one scope belongs to both.
bool skillInRoot(const skillRootLine& root, const skill::Skill& s) {
  if (root.scope == skill::kScopeBuiltin) return s.Scope == skill::kScopeBuiltin;
  if (s.Scope != root.scope || s.Path.empty() || s.Scope == skill::kScopeBuiltin) return false;
  return underOrAt(cleanPath(s.Path), cleanPath(root.dir));
}

// Built-in skills, and empty or built-in paths, give an empty target with no error.
skillDeleteResult skillDeleteTarget(const skill::Skill& s, const std::vector<std::string>& roots) {
  if (s.Scope == skill::kScopeBuiltin) return {};
  const std::string_view trimmed = base::TrimSpace(s.Path);
  if (trimmed.empty() || trimmed == skill::kBuiltinPath) return {};
  const std::string path = cleanPath(trimmed);
  struct stat st{};
  // lstat does not follow links, so a dangling link still passes this check; a path that cannot be
  // read gives an error with the errno text.
  if (::lstat(path.c_str(), &st) != 0) {
    return {{}, base::NewError(i18n::Format("lstat %s: %s", path, std::error_code(errno, std::generic_category()).message()))};
  }
  std::string target;
  // Example: "/r/skills/foo/SKILL.md" with root "/r/skills" targets "/r/skills/foo", which is
  // strictly inside the root and is allowed. A SKILL.md lying directly in the root would target
  // the root itself and is refused.
  if (fs::path(path).filename() == "SKILL.md") {
    target = fs::path(path).parent_path().string();
    if (target.empty()) target = ".";
    if (target == "." || target == "/" || !strictlyInsideARoot(target, roots)) {
      return {{}, base::NewError(i18n::Format("refusing to remove unsafe skill directory %q", target))};
    }
    return {target, {}};
  }
  // A path that is not named SKILL.md must be a regular file, and not a link or folder, strictly
  // inside a root.
  if (!S_ISREG(st.st_mode) || !strictlyInsideARoot(path, roots)) {
    return {{}, base::NewError(i18n::Format("skill path is not removable: %s", path))};
  }
  return {path, {}};
}

// Empty both for a refusal and for a built-in, which has nothing to remove.
std::string skillDeleteTargetLabel(const skill::Skill& s, const std::vector<std::string>& roots) {
  skillDeleteResult r = skillDeleteTarget(s, roots);
  return r.err ? std::string() : r.target;
}

base::Status removeSkillTree(const std::string& path) {
  // remove_all never follows links: a link met on the way is removed as a link.
  std::error_code ec;
  // A path that no longer exists is not an error for remove_all.
  fs::remove_all(path, ec);
  if (ec) return base::Fail(base::NewError(i18n::Format("remove %s: %s", path, ec.message())));
  return {};
}

std::vector<skillActionItem> skillActionsFor(const skill::Skill& s, const std::vector<std::string>& roots) {
  const auto& m = i18n::Active();
  // Toggle is always the first action, so detail cursor 0 is always toggle. Delete is offered only
  // when a removal would really be allowed now.
  std::vector<skillActionItem> out{{"toggle", std::string(m.SkillPickerActionToggle)}};
  const skillDeleteResult r = skillDeleteTarget(s, roots);
  if (!r.err && !r.target.empty()) out.push_back({"delete", std::string(m.SkillPickerActionDelete)});
  return out;
}

// ---- the record ----

std::vector<skill::Skill> skillPicker::filteredSkills() const {
  // Matching is by substring, ignoring case, in the name or the description; the result keeps the
  // sorted order.
  if (query.empty()) return skills;
  const std::string q = base::ToLower(query);
  std::vector<skill::Skill> out;
  for (const skill::Skill& s : skills) {
    if (base::ToLower(s.Name).find(q) != std::string::npos ||
        base::ToLower(s.Description).find(q) != std::string::npos) {
      out.push_back(s);
    }
  }
  return out;
}

std::pair<skill::Skill, bool> skillPicker::selectedSkill() {
  const std::vector<skill::Skill> list = listedSkills();
  // Not const, because the cursor is written back clamped to the current list.
  sel = clampSel(sel, static_cast<int>(list.size()));
  if (list.empty()) return {{}, false};
  return {list[static_cast<size_t>(sel)], true};
}

bool skillPicker::skillEnabled(const std::string& name) const {
  const auto it = enabled.find(name);
  // A name missing from the map counts as on.
  return it == enabled.end() || it->second;
}

void skillPicker::toggleSkill(const std::string& name) {
  const bool now = skillEnabled(name);
  // try_emplace records the state before the first toggle only. Toggling on → off → on leaves the
  // original as true and the shown state as true, so changedEnabled reports nothing.
  originalEnabled.try_emplace(name, now);
  enabled[name] = !now;
}

void skillPicker::toggleSelectedSkill() {
  if (auto [s, ok] = selectedSkill(); ok) toggleSkill(s.Name);
}

// The maps are rebuilt over the listed names only, so names no longer listed drop out. A name
// already known keeps both of its entries, so a pending toggle still differs from its original. A
// new name takes its configured state in both maps: off when it is in disabled.
void skillPicker::syncEnabledMaps(const std::vector<skill::Skill>& list, const std::set<std::string>& disabled) {
  std::map<std::string, bool> en, orig;
  for (const skill::Skill& s : list) {
    const bool configured = !disabled.contains(s.Name);
    const auto e = enabled.find(s.Name);
    en[s.Name] = e != enabled.end() ? e->second : configured;
    const auto o = originalEnabled.find(s.Name);
    orig[s.Name] = o != originalEnabled.end() ? o->second : configured;
  }
  enabled = std::move(en);
  originalEnabled = std::move(orig);
}

std::map<std::string, bool> skillPicker::changedEnabled() const {
  std::map<std::string, bool> out;
  for (const auto& [name, on] : enabled) {
    const auto o = originalEnabled.find(name);
    // Example: original true and shown false gives {name: false}.
    const bool was = o == originalEnabled.end() || o->second;
    if (on != was) out[name] = on;
  }
  return out;
}

std::vector<skillRootLine> skillPicker::visibleRoots() const {
  if (showDiagnostics) return roots;
  std::vector<skillRootLine> out;
  for (const skillRootLine& r : roots) {
    // A row is hidden only when it is diagnostic, unconfigured and empty, so configured custom
    // rows and the built-in row always show.
    if (!r.diagnostic || r.configured || r.skills > 0) out.push_back(r);
  }
  return out;
}

std::pair<skillRootLine, bool> skillPicker::selectedRoot() {
  const std::vector<skillRootLine> rows = visibleRoots();
  sourceSel = clampSel(sourceSel, static_cast<int>(rows.size()));
  if (rows.empty()) return {{}, false};
  return {rows[static_cast<size_t>(sourceSel)], true};
}

std::vector<skill::Skill> skillPicker::selectedRootSkills() {
  auto [root, ok] = selectedRoot();
  std::vector<skill::Skill> out;
  if (!ok) return out;
  // Runs over all skills, ignoring the search query.
  for (const skill::Skill& s : skills) {
    if (skillInRoot(root, s)) out.push_back(s);
  }
  return out;
}

void skillPicker::openDetail(const skill::Skill& s) {
  detailSkill = s;
  // The mode being left is remembered for the way back, and the action cursor starts on toggle.
  detailBack = mode;
  detailAction = 0;
  mode = "detail";
}

std::vector<std::string> skillPicker::rootDirs() const {
  std::vector<std::string> out;
  for (const skillRootLine& r : roots) {
    if (r.scope != skill::kScopeBuiltin) out.push_back(r.dir);
  }
  return out;
}

// Called after the data is reloaded, when lists may have shrunk. sourceSel is clamped before the
// root skills are listed, because that list depends on the selected root.
void skillPicker::clampCursors() {
  sel = clampSel(sel, static_cast<int>(listedSkills().size()));
  sourceSel = clampSel(sourceSel, static_cast<int>(visibleRoots().size()));
  sourceSkillSel = clampSel(sourceSkillSel, static_cast<int>(selectedRootSkills().size()));
}

}  // namespace tarnwick::cli
