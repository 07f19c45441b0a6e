// The skill manager's record and the pure pieces it is built from: sorting, the source
// rows, membership, filtering, the on/off maps, the delete target and the drawing pieces
// of its views. The chat screen owns one record while the dialog is open (chatTUI::skillPick).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"

namespace tarnwick::cli {

/// One source row of the manager: a skill folder, or the built-in row.
struct skillRootLine {
  std::string dir;  // the folder; the catalogue's built-in source text for the built-in row
  std::string scope;
  std::string status;
  int skills = 0;            // skills counted in this folder
  bool configured = false;   // a configured custom path
  bool diagnostic = false;   // every other row; hidden while empty unless diagnostics show
};

/// One action of the detail view.
struct skillActionItem {
  std::string kind;  // "toggle" or "delete"
  std::string label;
};

/// The open skill manager. Owned by the chat screen; every method runs on its update loop.
struct skillPicker {
  std::string mode = "skills";  // "skills", "sources", "source-skills", "detail", "confirm-delete"
  std::vector<skill::Skill> skills;  // every skill, in sortedSkills order
  std::vector<skillRootLine> roots;
  std::map<std::string, bool> enabled;          // shown state; absent counts as on
  std::map<std::string, bool> originalEnabled;  // state when first learnt; absent counts as on
  std::string query;
  int sel = 0;
  int sourceSel = 0;
  int sourceSkillSel = 0;
  bool showDiagnostics = false;
  bool searchActive = false;
  skill::Skill detailSkill;
  std::string detailBack = "skills";
  int detailAction = 0;
  int confirm = 1;  // 0 "Delete", 1 "Cancel"
  skill::Skill deleteSkill;

  /// Whether the list is narrowed by the query now.
  bool filtering() const { return searchActive && !query.empty(); }
  /// The skills matching the query (lower-cased, not trimmed); all of them for an empty one.
  std::vector<skill::Skill> filteredSkills() const;
  /// The list the skills cursor runs over: the filtered one while filtering, else all.
  std::vector<skill::Skill> listedSkills() const { return filtering() ? filteredSkills() : skills; }
  /// The skill under sel (sel limited to the list first); false for an empty list.
  std::pair<skill::Skill, bool> selectedSkill();
  bool skillEnabled(const std::string& name) const;
  void toggleSkill(const std::string& name);
  void toggleSelectedSkill();
  /// Rebuilds both maps over list; pending toggles of names still listed survive.
  void syncEnabledMaps(const std::vector<skill::Skill>& list, const std::set<std::string>& disabled);
  /// Names whose shown state differs from their original one, mapped to the new state.
  std::map<std::string, bool> changedEnabled() const;
  std::vector<skillRootLine> visibleRoots() const;
  std::pair<skillRootLine, bool> selectedRoot();
  std::vector<skill::Skill> selectedRootSkills();
  void openDetail(const skill::Skill& s);
  /// The folders of the store's roots (the built-in row left out).
  std::vector<std::string> rootDirs() const;
  /// Limits the three cursors to their lists.
  void clampCursors();
};

/// A stable sorted copy: by scope (project, custom, global, builtin; others as project),
/// then bytewise by name.
std::vector<skill::Skill> sortedSkills(std::vector<skill::Skill> list);
/// The source rows: one per root of the store, a count per first matching root, then the
/// built-in row when there are built-in skills.
std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& sorted);
bool skillInRoot(const skillRootLine& root, const skill::Skill& s);
/// "Toggle enabled", and "Delete skill" when skillDeleteTarget allows a removal.
std::vector<skillActionItem> skillActionsFor(const skill::Skill& s, const std::vector<std::string>& roots);

/// What deleting a skill removes: its folder for a SKILL.md skill, else the file. An empty
/// target without error means there is nothing removable (a built-in). roots are the
/// folders of the store: a target that is one of them, or not strictly inside one, is
/// refused, so a SKILL.md lying directly in a root (or in a custom path such as the home
/// folder) never takes the root with it.
struct skillDeleteResult {
  std::string target;
  base::Error err;
};
skillDeleteResult skillDeleteTarget(const skill::Skill& s, const std::vector<std::string>& roots);
/// The target when it may be removed, else "".
std::string skillDeleteTargetLabel(const skill::Skill& s, const std::vector<std::string>& roots);
/// Removes path and everything below it without following links: a link is removed as a
/// link and its target stays.
base::Status removeSkillTree(const std::string& path);

/// 0 for a count of 0, else cursor limited to 0 .. count-1.
int clampSel(int cursor, int count);
int clampInt(int v, int lo, int hi);

// ---- drawing pieces ----
std::string scopeLabel(std::string_view scope);
std::string statusLabel(std::string_view status);
/// The scope label with its first character upper-cased, then " skills".
std::string skillGroupLabel(std::string_view scope);
std::string skillRowMeta(const skill::Skill& s);
/// A rough token count of the body (else the description), in tens; 0 when both are empty.
int approxSkillTokens(const skill::Skill& s);
/// The rows [first, last) of a list of n shown around cursor in r rows.
std::pair<int, int> skillListWindow(int n, int cursor, int r);
std::string renderSkillRow(int n, bool selected, bool on, int width, const skill::Skill& s);
std::string renderSkillSearchBox(std::string_view query, bool searchActive, int width);
std::string skillPickerSummary(const skillPicker& p);
std::string skillSourceSummary(const std::vector<skillRootLine>& roots);
std::string sourceRowLabel(const skillRootLine& r, int width);
std::string renderSkillDetailHeader(int width, const skill::Skill& s);
std::string renderSkillBodyPreview(int width, int lines, const skill::Skill& s);
/// Rows of a skill list on a screen of the given height.
int skillPickerVisibleRows(int height);
/// The footer hint of a mode; "" for an unknown one.
std::string skillPickerModeHint(std::string_view mode);

}  // namespace tarnwick::cli
