// The skill manager on the chat screen: opening it, its keys per mode, saving the
// pending on/off states, deleting a skill and re-reading the skill folders. Everything
// runs on the update loop; the only background work is the session refresh that a save or
// a delete hands back as its command.
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/chat/model.h"
#include "control/controller.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

namespace {

// Vim-style letters and the arrow keys share each motion; isBack and isOpen also take esc and
// enter.
bool isDown(const std::string& k) { return k == "j" || k == "down"; }
bool isUp(const std::string& k) { return k == "k" || k == "up"; }
bool isBack(const std::string& k) { return k == "h" || k == "esc" || k == "left"; }
bool isOpen(const std::string& k) { return k == "l" || k == "enter" || k == "right"; }

// The cursor moved one step within a list of n.
int stepWithin(int cursor, int step, int n) { return clampSel(cursor + step, n); }

// The query without its last character (a whole UTF-8 sequence, or one stray byte).
void dropLastRune(std::string& q) {
  if (q.empty()) return;
  // DecodeLastRune gives the byte length of the last sequence, so a multi-byte character is
  // removed whole.
  q.resize(q.size() - base::DecodeLastRune(q, q.size()).size);
}

}  // namespace

void chatTUI::openSkillPicker() {
  // The controller's list is used when there is a controller, otherwise the store's. With no
  // skills at all only a notice is shown and no picker opens.
  std::vector<skill::Skill> list = ctrl ? ctrl->AllSkills() : skillStore()->List();
  if (list.empty()) {
    notice(i18n::Active().ListSkillsNone);
    return;
  }
  skillPicker p;
  p.skills = sortedSkills(std::move(list));
  // The maps are seeded from the configured disabled names before any toggle, so the originals
  // reflect the saved settings.
  p.syncEnabledMaps(p.skills, disabledSkillNames());
  p.roots = skillRootLines(skillStore()->Roots(), p.skills);
  skillPick = std::move(p);
}

tui::Cmd chatTUI::handleSkillPickerKey(const tui::KeyMsg& k) {
  if (!skillPick) return nullptr;
  // While a search is being typed it takes every key, before the per-mode handlers. A mode not
  // listed below ignores the key.
  if (skillPick->searchActive) return handleSkillPickerSearchKey(k);
  const std::string key = k.String();
  const std::string& mode = skillPick->mode;
  if (mode == "skills") return handleSkillPickerSkillsKey(key);
  if (mode == "sources") return handleSkillPickerSourcesKey(key);
  if (mode == "source-skills") return handleSkillPickerSourceSkillsKey(key);
  if (mode == "detail") return handleSkillPickerDetailKey(key);
  if (mode == "confirm-delete") return handleSkillPickerConfirmDeleteKey(key);
  return nullptr;
}

tui::Cmd chatTUI::handleSkillPickerSearchKey(const tui::KeyMsg& k) {
  skillPicker& p = *skillPick;
  const std::string key = k.String();
  // filteredSkills returns everything for an empty query, so n matches the listed rows in both
  // cases.
  const int n = static_cast<int>(p.filteredSkills().size());
  if (isDown(key)) {
    if (p.sel < n - 1) ++p.sel;
  } else if (isUp(key)) {
    if (p.sel > 0) --p.sel;
  } else if (key == "esc") {
    p.searchActive = false;
  } else if (key == "enter") {
    return saveSkillPick();
  } else if (key == "backspace") {
    dropLastRune(p.query);
    p.sel = clampSel(p.sel, static_cast<int>(p.listedSkills().size()));
  } else if (!k.text.empty()) {
    p.query += k.text;
    p.sel = clampSel(p.sel, static_cast<int>(p.listedSkills().size()));
  } else if (k.name.size() == 1 && k.name[0] >= 0x20 && k.name[0] < 0x7f) {
    p.query += k.name;
    p.sel = clampSel(p.sel, static_cast<int>(p.listedSkills().size()));
  }
  return nullptr;
}

tui::Cmd chatTUI::handleSkillPickerSkillsKey(const std::string& key) {
  skillPicker& p = *skillPick;
  if (isDown(key)) {
    // Outside typing, listedSkills is the full list, so p.skills bounds the cursor.
    if (p.sel < static_cast<int>(p.skills.size()) - 1) ++p.sel;
  } else if (isUp(key)) {
    if (p.sel > 0) --p.sel;
  } else if (key == "l" || key == "right") {
    if (auto [s, ok] = p.selectedSkill(); ok) p.openDetail(s);
  } else if (key == "space") {
    p.toggleSelectedSkill();
  } else if (key == "/") {
    p.searchActive = true;
    p.query.clear();
  } else if (key == "r") {
    rescanSkills();
  } else if (key == "s") {
    p.mode = "sources";
    p.searchActive = false;
    p.sourceSel = 0;
  } else if (key == "esc") {
    skillPick.reset();
  } else if (key == "enter") {
    return saveSkillPick();
  }
  return nullptr;
}

tui::Cmd chatTUI::handleSkillPickerSourcesKey(const std::string& key) {
  skillPicker& p = *skillPick;
  const int n = static_cast<int>(p.visibleRoots().size());
  if (isDown(key)) {
    if (p.sourceSel < n - 1) ++p.sourceSel;
  } else if (isUp(key)) {
    if (p.sourceSel > 0) --p.sourceSel;
  } else if (isOpen(key)) {
    // Opening a source needs at least one visible row.
    if (n > 0) {
      p.mode = "source-skills";
      p.sourceSkillSel = 0;
    }
  } else if (key == "d") {
    // Showing or hiding diagnostic rows changes the row count, so the cursor is re-clamped.
    p.showDiagnostics = !p.showDiagnostics;
    p.sourceSel = clampSel(p.sourceSel, static_cast<int>(p.visibleRoots().size()));
  } else if (key == "r") {
    rescanSkills();
  } else if (key == "s") {
    p.mode = "skills";
    p.sourceSel = 0;
    p.showDiagnostics = false;
  } else if (key == "esc") {
    skillPick.reset();
  }
  return nullptr;
}

tui::Cmd chatTUI::handleSkillPickerSourceSkillsKey(const std::string& key) {
  skillPicker& p = *skillPick;
  // The list is read before the key and the cursor clamped to it first, because a reload may have
  // shortened it since the last key.
  const std::vector<skill::Skill> list = p.selectedRootSkills();
  const int n = static_cast<int>(list.size());
  p.sourceSkillSel = clampSel(p.sourceSkillSel, n);
  if (isDown(key)) {
    p.sourceSkillSel = stepWithin(p.sourceSkillSel, 1, n);
  } else if (isUp(key)) {
    p.sourceSkillSel = stepWithin(p.sourceSkillSel, -1, n);
  } else if (isOpen(key)) {
    if (n > 0) p.openDetail(list[static_cast<size_t>(p.sourceSkillSel)]);
  } else if (key == "space") {
    if (n > 0) p.toggleSkill(list[static_cast<size_t>(p.sourceSkillSel)].Name);
  } else if (isBack(key)) {
    p.mode = "sources";
  }
  if (p.mode == "source-skills") p.sourceSkillSel = clampSel(p.sourceSkillSel, static_cast<int>(p.selectedRootSkills().size()));
  return nullptr;
}

tui::Cmd chatTUI::handleSkillPickerDetailKey(const std::string& key) {
  skillPicker& p = *skillPick;
  // The actions are recomputed on each key, since whether delete is offered depends on the
  // filesystem right now.
  const std::vector<skillActionItem> actions = skillActionsFor(p.detailSkill, p.rootDirs());
  const int n = static_cast<int>(actions.size());
  p.detailAction = clampSel(p.detailAction, n);
  if (isDown(key)) {
    p.detailAction = stepWithin(p.detailAction, 1, n);
  } else if (isUp(key)) {
    p.detailAction = stepWithin(p.detailAction, -1, n);
  } else if (key == "enter") {
    if (n > 0) applySkillAction(actions[static_cast<size_t>(p.detailAction)].kind);
  } else if (key == "space") {
    p.toggleSkill(p.detailSkill.Name);
  } else if (isBack(key)) {
    p.mode = p.detailBack;
    p.detailAction = 0;
  }
  if (skillPick) {
    // The cursor is clamped again against a fresh action list once the key has been handled.
    skillPick->detailAction =
        clampSel(skillPick->detailAction, static_cast<int>(skillActionsFor(skillPick->detailSkill, skillPick->rootDirs()).size()));
  }
  return nullptr;
}

tui::Cmd chatTUI::handleSkillPickerConfirmDeleteKey(const std::string& key) {
  skillPicker& p = *skillPick;
  if (isDown(key) || isUp(key)) {
    // Only two rows exist, so up and down just flip between Delete (0) and Cancel (1).
    p.confirm = p.confirm == 0 ? 1 : 0;
  } else if (key == "y") {
    p.confirm = 0;
    return deleteSkillPick(p.deleteSkill);
  } else if (key == "enter") {
    if (p.confirm == 0) return deleteSkillPick(p.deleteSkill);
    p.mode = "detail";
  } else if (key == "n" || key == "esc") {
    p.mode = "detail";
  }
  return nullptr;
}

void chatTUI::applySkillAction(const std::string& kind) {
  skillPicker& p = *skillPick;
  if (kind == "delete") {
    // The skill is copied, so the confirmation acts on the skill being shown now. The cursor
    // starts on Cancel, so a bare enter cancels.
    p.deleteSkill = p.detailSkill;
    p.confirm = 1;
    p.mode = "confirm-delete";
  } else if (kind == "toggle") {
    p.toggleSkill(p.detailSkill.Name);
  }
}

tui::Cmd chatTUI::saveSkillPick() {
  // The changes are read before the record is dropped; the manager closes even when nothing
  // changed.
  const std::map<std::string, bool> changes = skillPick ? skillPick->changedEnabled() : std::map<std::string, bool>{};
  skillPick.reset();
  if (changes.empty()) {
    notice(i18n::Active().SkillPickerNoChanges);
    return nullptr;
  }
  // pendingModelSwitch is cleared so the command returned is only one set while saving these
  // changes; it stays null when none is set.
  pendingModelSwitch = nullptr;
  skillSaveEnabledChanges(changes);
  return pendingModelSwitch;
}

tui::Cmd chatTUI::deleteSkillPick(const skill::Skill& s) {
  skillPicker& p = *skillPick;
  // The target is worked out again at delete time, not taken from the label that was shown,
  // because the files may have changed since.
  const skillDeleteResult target = skillDeleteTarget(s, p.rootDirs());
  auto refuse = [&](const std::string& why) -> tui::Cmd {
    notice("skill delete: " + why);
    p.mode = "detail";
    return nullptr;
  };
  // Every refusal leaves the files untouched, shows a notice and returns to the detail view.
  if (target.err) return refuse(target.err.message());
  if (target.target.empty()) return refuse("built-in skills cannot be removed");
  if (auto st = removeSkillTree(target.target); !st) return refuse(st.error().message());
  // The deleted name leaves both maps, so no pending toggle for it is reported by a later save.
  p.enabled.erase(s.Name);
  p.originalEnabled.erase(s.Name);
  p.mode = "skills";
  p.detailAction = 0;
  notice(i18n::Format(i18n::Active().SkillPickerDeletedFmt, s.Name));
  refreshSkillPickerData();
  // As in saveSkillPick, the command returned is the session refresh scheduled here.
  pendingModelSwitch = nullptr;
  scheduleSkillSessionRefresh("skill delete", "deleted skill " + s.Name + " — refreshing session");
  return pendingModelSwitch;
}

// The screen's skill list is refreshed from the store even when no manager is open. The record
// then gets new sorted skills, roots built from them, maps resynced so pending toggles of
// surviving names stay, and finally cursors clamped to the new lengths.
void chatTUI::refreshSkillPickerData() {
  auto store = skillStore();
  skills = store->List();
  if (!skillPick) return;
  skillPicker& p = *skillPick;
  p.skills = sortedSkills(skills);
  p.roots = skillRootLines(store->Roots(), p.skills);
  p.syncEnabledMaps(p.skills, disabledSkillNames());
  p.clampCursors();
}

void chatTUI::rescanSkills() {
  refreshSkillPickerData();
  notice(i18n::Active().SkillPickerRescanned);
}

}  // namespace tarnwick::cli
